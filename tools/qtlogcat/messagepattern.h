// SPDX-License-Identifier: BSD-3-Clause
#ifndef MESSAGEPATTERN_H
#define MESSAGEPATTERN_H

#include <QtCore/qbytearray.h>
#include <QtCore/qstring.h>

struct DebugMessage;

// A remote message formatted by a QT_MESSAGE_PATTERN, through Qt's own
// formatter (qSetMessagePattern, qFormatLogMessage) for everything it can
// know: %{message}, %{type}, %{category}, %{file}, %{line}, %{function},
// %{time} and %{time FORMAT} (the local time of arrival), the %{if-...}
// blocks. Written here: %{time process}, the message's own timestamp in
// seconds since the service's time base. Placeholders about the logging
// process (%{pid}, %{threadid}, %{qthreadptr}, %{appname}, %{backtrace},
// %{time boot}) print nothing: they would describe this process. Sets the
// process's message pattern: one instance at a time.
class MessagePattern
{
public:
    explicit MessagePattern(const QString &pattern);

    QByteArray format(const DebugMessage &message) const;
};

#endif // MESSAGEPATTERN_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef MESSAGEPATTERN_H
#define MESSAGEPATTERN_H

#include "textescaping.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qstring.h>
#include <QtCore/qstringlist.h>
#include <QtCore/qvector.h>

struct DebugMessageView;

// A remote message formatted by a QT_MESSAGE_PATTERN, through Qt's own
// formatter (qSetMessagePattern, qFormatLogMessage) for everything it can
// know: %{message}, %{type}, %{category}, %{file}, %{line}, %{function}, the
// %{if-...} blocks. Written here, as Qt writes them: %{time process}, the
// message's own timestamp in seconds since the service's time base, and
// %{time} and %{time FORMAT}, the local time at which the message was
// logged. Placeholders about the logging process (%{pid}, %{threadid},
// %{qthreadptr}, %{appname}, %{backtrace}, %{time boot}) print nothing: they
// would describe this process. An empty pattern is Qt's default one. What
// Qt's own handler would print no line for gives none, and a line ends at
// its first NUL, as Qt's own handler ends it. Sets
// the process's message pattern: one instance at a time.
class MessagePattern
{
public:
    MessagePattern(const QString &pattern, Escaping escaping);

    // loggedMs: when the message was logged, in milliseconds since the epoch.
    // False where Qt's own handler prints no line at all.
    bool format(const DebugMessageView &message, qint64 loggedMs, QByteArray *line) const;

private:
    // A %{time ...} placeholder; an empty format is %{time process}.
    struct TimeField
    {
        bool process = false;
        QString format;
    };
    QByteArray timeText(const TimeField &field, const DebugMessageView &message,
                        qint64 loggedMs) const;
    bool patternHolds(char c) const;
    void useMark(char mark) const;

    Escaping escaping;
    QVector<TimeField> times;
    // The pattern's text around the time placeholders, as Latin-1 readings
    // of its bytes.
    QStringList literals;
    // Stands in the pattern for a time placeholder, followed by its index:
    // a byte that neither the pattern nor the message holds.
    mutable char mark = 0;
};

#endif // MESSAGEPATTERN_H

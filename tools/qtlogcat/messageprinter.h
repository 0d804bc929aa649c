// SPDX-License-Identifier: BSD-3-Clause
#ifndef MESSAGEPRINTER_H
#define MESSAGEPRINTER_H

#include "messagepattern.h"

#include <QtCore/qbytearray.h>

#include <memory>

struct DebugMessage;

// Turns one message into one line of output: plain (optionally coloured),
// by a QT_MESSAGE_PATTERN, or as a JSON object.
class MessagePrinter
{
public:
    enum Format { Plain, Json };

    MessagePrinter(Format format, bool colour) : format(format), colour(colour) {}
    // Plain output by the pattern instead of the default layout.
    void setPattern(const QString &pattern);

    // Whether a line shows when the message arrived (JSON does).
    bool showsArrival() const { return format == Json; }
    // received: when the message arrived, in ISO 8601, if shown.
    QByteArray line(const DebugMessage &message, const QByteArray &received) const;

private:
    QByteArray plainLine(const DebugMessage &message) const;
    static QByteArray jsonLine(const DebugMessage &message, const QByteArray &received);

    Format format;
    bool colour;
    std::shared_ptr<MessagePattern> pattern;
};

#endif // MESSAGEPRINTER_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef MESSAGEPRINTER_H
#define MESSAGEPRINTER_H

#include <QtCore/qbytearray.h>

struct DebugMessage;

// Turns one message into one line of output, plain (optionally coloured)
// or as a JSON object.
class MessagePrinter
{
public:
    enum Format { Plain, Json };

    MessagePrinter(Format format, bool colour) : format(format), colour(colour) {}

    QByteArray line(const DebugMessage &message) const;

private:
    QByteArray plainLine(const DebugMessage &message) const;
    static QByteArray jsonLine(const DebugMessage &message);

    Format format;
    bool colour;
};

#endif // MESSAGEPRINTER_H

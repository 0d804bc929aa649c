// SPDX-License-Identifier: BSD-3-Clause
#ifndef DEBUGMESSAGE_H
#define DEBUGMESSAGE_H

#include <QtCore/qbytearray.h>
#include <QtCore/qstring.h>

// One log message as the DebugMessages service sends it. The strings stay
// bytes, as they came: null apart from empty, and text not always UTF-8.
struct DebugMessage
{
    qint32 type = 0;
    QByteArray text;
    QByteArray file;
    qint32 line = 0;
    QByteArray function;
    QByteArray category;
    qint64 timestamp = 0;
};

// Decodes one MESSAGE packet; on failure error names what was wrong.
bool decodeDebugMessage(const QByteArray &packet, int streamVersion, DebugMessage *message,
                        QString *error);

#endif // DEBUGMESSAGE_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef STREAMEDMESSAGEPACKET_H
#define STREAMEDMESSAGEPACKET_H

#include <qstreampacket.h>

#include <QtCore/qlogging.h>
#include <QtCore/qstring.h>

// The MESSAGE packet written field by field through QStreamPacket: the
// encoding that any other writer of it must match byte for byte.
inline QByteArray streamedMessagePacket(int version, QtMsgType type,
                                        const QMessageLogContext &context, const QString &text,
                                        qint64 timestamp)
{
    QStreamPacket packet(version);
    packet << QByteArray("MESSAGE") << qint32(type) << text.toUtf8() << QByteArray(context.file)
           << qint32(context.line) << QByteArray(context.function)
           << QByteArray(context.category) << timestamp;
    return packet.data();
}

#endif // STREAMEDMESSAGEPACKET_H

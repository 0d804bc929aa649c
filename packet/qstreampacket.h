// SPDX-License-Identifier: BSD-3-Clause
#ifndef QSTREAMPACKET_H
#define QSTREAMPACKET_H

#include <QtCore/qbuffer.h>
#include <QtCore/qbytearray.h>
#include <QtCore/qdatastream.h>

QT_BEGIN_NAMESPACE

// A data stream over an in-memory buffer of its own; its bytes are exactly
// what was written through the stream, with no framing added.
class QStreamPacket : public QDataStream
{
public:
    explicit QStreamPacket(int version);
    QStreamPacket(int version, const QByteArray &data);

    const QByteArray &data() const;
    QByteArray compactData() const;
    void clear();
    // A capacity hint: writing up to size bytes then allocates nothing more.
    void reserve(int size);

private:
    Q_DISABLE_COPY(QStreamPacket)
    QBuffer packetBuffer;
};

QT_END_NAMESPACE

#endif // QSTREAMPACKET_H

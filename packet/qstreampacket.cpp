// SPDX-License-Identifier: BSD-3-Clause
#include "qstreampacket.h"

QT_BEGIN_NAMESPACE

QStreamPacket::QStreamPacket(int version)
{
    packetBuffer.open(QIODevice::WriteOnly);
    setDevice(&packetBuffer);
    setVersion(version);
}

QStreamPacket::QStreamPacket(int version, const QByteArray &data)
{
    // Given before opening, so the buffer shares the caller's array and
    // never writes into it.
    packetBuffer.setData(data);
    packetBuffer.open(QIODevice::ReadOnly);
    setDevice(&packetBuffer);
    setVersion(version);
}

const QByteArray &QStreamPacket::data() const
{
    return packetBuffer.data();
}

QByteArray QStreamPacket::compactData() const
{
    // The copy shares the buffer's storage, so squeeze always detaches it
    // into storage of exactly its size and leaves the buffer's alone.
    QByteArray result = packetBuffer.data();
    result.squeeze();
    return result;
}

void QStreamPacket::clear()
{
    packetBuffer.reset();
    QByteArray &bytes = packetBuffer.buffer();
    // Reserving the current capacity makes truncate keep the storage, and
    // detaches it first if a copy of our bytes is held elsewhere.
    bytes.reserve(bytes.capacity());
    bytes.truncate(0);
}

void QStreamPacket::reserve(int size)
{
    packetBuffer.buffer().reserve(size);
}

QT_END_NAMESPACE

// SPDX-License-Identifier: BSD-3-Clause
// Writes random messages with the direct packet writer and through
// QStreamPacket, and stops at the first that differ by a byte.
#include "streamedmessagepacket.h"

#include <qmessagepacketwriter.h>

#include <QtCore/qendian.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {
// Takes size bytes from the input, or as many as are left.
QByteArray take(const std::uint8_t *&data, std::size_t &size, std::size_t wanted)
{
    const std::size_t taken = wanted < size ? wanted : size;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(taken));
    data += taken;
    size -= taken;
    return bytes;
}
} // namespace

// The input: the stream version, the type and which strings are null, the
// line, the timestamp, the lengths of the three context strings, those
// strings, and the rest as the text's UTF-16 units, any of them lone
// surrogates.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    constexpr std::size_t header = 1 + 1 + 4 + 8 + 3;
    if (size < header)
        return 0;
    // A little beyond what the connector can agree on at both ends.
    const int version = int(data[0] % (QDataStream::Qt_DefaultCompiledVersion + 4)) - 2;
    const QtMsgType type = QtMsgType(data[1] & 7);
    const int nulls = data[1] >> 3;
    const qint32 line = qFromBigEndian<qint32>(data + 2);
    const qint64 timestamp = qFromBigEndian<qint64>(data + 6);
    const std::size_t lengths[] = {data[14], data[15], data[16]};
    data += header;
    size -= header;

    QByteArray strings[3];
    for (int i = 0; i < 3; ++i)
        strings[i] = take(data, size, lengths[i]);
    const QByteArray units = take(data, size, size);
    const QString text = nulls & 1 ? QString()
                                   : QString(reinterpret_cast<const QChar *>(units.constData()),
                                             units.size() / 2);
    // Each string ends at its first NUL, as a context string does.
    auto string = [&](int i) { return nulls & (2 << i) ? nullptr : strings[i].constData(); };
    const QMessageLogContext context(string(0), line, string(1), string(2));

    const QByteArray expected = streamedMessagePacket(version, type, context, text, timestamp);
    const QMessagePacketWriter writer(version, type, context, text, timestamp);
    if (writer.size() != expected.size() || writer.toByteArray() != expected)
        __builtin_trap();
    // A QByteArray has its terminating NUL and often more beyond its size,
    // where a write past the end goes unseen: this buffer ends at the last
    // byte, so that AddressSanitizer stops at any byte written after it.
    const std::unique_ptr<char[]> buffer(new char[std::size_t(writer.size())]);
    if (writer.write(buffer.get()) != buffer.get() + writer.size()
        || std::memcmp(buffer.get(), expected.constData(), std::size_t(expected.size())) != 0)
        __builtin_trap();
    return 0;
}

// SPDX-License-Identifier: BSD-3-Clause
// Feeds arbitrary bytes, as they would arrive from the network, through the
// client's frame reader, payload decoder and MESSAGE decoder.
#include <debugmessage.h>
#include <framereader.h>
#include <protocol.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The first byte splits the rest, the bytes read, into two reads, as a
    // socket may.
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));
    const int split = int(data[0] % size);

    FrameReader reader;
    reader.append(bytes.left(split));
    int streamVersion = Protocol::helloStreamVersion;
    for (int round = 0; round < 2; ++round) {
        QByteArray payload;
        while (reader.next(&payload) == FrameReader::Frame) {
            const Protocol::Incoming incoming = Protocol::decode(payload, streamVersion);
            if (incoming.kind == Protocol::Incoming::Hello)
                streamVersion = incoming.hello.streamVersion;
            for (const QByteArray &message : incoming.messages) {
                DebugMessage decoded;
                QString error;
                decodeDebugMessage(message, streamVersion, &decoded, &error);
            }
        }
        reader.append(bytes.mid(split));
    }
    return 0;
}

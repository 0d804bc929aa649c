// SPDX-License-Identifier: BSD-3-Clause
#include "framereader.h"

#include <QtCore/qendian.h>
#include <QtCore/qiodevice.h>

// Cuts a byte stream back into frames, and wraps payloads for sending. Bytes are appended behind
// the unread ones, then next() is called until it returns NeedMore, moving offset forward without
// removing anything. What lies before offset goes at the next append, which is why pointers from
// next() hold until then. A bad length sets error for good: appends then do nothing and next()
// returns Error.
void FrameReader::dropConsumed()
{
    // Only now, so that many small frames in one chunk cost one move rather
    // than one each.
    if (offset > 0) {
        pending.remove(0, offset);
        offset = 0;
    }
}

void FrameReader::append(const QByteArray &bytes)
{
    if (!error.isEmpty())
        return;
    dropConsumed();
    pending.append(bytes);
}

void FrameReader::appendFrom(QIODevice *device)
{
    if (!error.isEmpty())
        return;
    dropConsumed();
    const qint64 available = device->bytesAvailable();
    if (available <= 0)
        return;
    const int old = pending.size();
    pending.resize(old + int(qMin<qint64>(available, maximumFrameSize)));
    const qint64 got = device->read(pending.data() + old, pending.size() - old);
    // The buffer was grown for what the device announced; a short read, or -1 for an error, must
    // not leave unread filler that would pass for frame data.
    pending.resize(old + int(qMax<qint64>(got, 0)));
}

FrameReader::Result FrameReader::next(QByteArray *payload)
{
    const char *data = nullptr;
    int size = 0;
    const Result result = next(&data, &size);
    if (result == Frame)
        *payload = QByteArray(data, size);
    return result;
}

FrameReader::Result FrameReader::next(const char **payload, int *size)
{
    if (!error.isEmpty())
        return Error;
    const int available = pending.size() - offset;
    if (available < 4)
        return NeedMore;
    const quint32 length = qFromLittleEndian<quint32>(pending.constData() + offset);
    if (length < 4) {
        error = QStringLiteral("frame length %1 is below the 4 bytes of the length itself")
                        .arg(length);
        return Error;
    }
    if (length > maximumFrameSize) {
        error = QStringLiteral("frame length %1 exceeds the limit of %2 bytes")
                        .arg(length).arg(maximumFrameSize);
        return Error;
    }
    if (quint32(available) < length)
        return NeedMore;
    *payload = pending.constData() + offset + 4;
    *size = int(length) - 4;
    offset += int(length);
    return Frame;
}

QByteArray FrameReader::frame(const QByteArray &payload)
{
    char length[4];
    // The length counts its own 4 bytes: a payload of 10 bytes is sent as 14, and next() takes the
    // 4 off again.
    qToLittleEndian<quint32>(quint32(payload.size() + 4), length);
    return QByteArray(length, 4) + payload;
}

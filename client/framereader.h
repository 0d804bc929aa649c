// SPDX-License-Identifier: BSD-3-Clause
#ifndef FRAMEREADER_H
#define FRAMEREADER_H

#include <QtCore/qbytearray.h>
#include <QtCore/qstring.h>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

// Cuts the connector's byte stream into frames: a 32-bit little-endian
// length that counts itself, then the payload.
class FrameReader
{
public:
    // Far above any real frame, and low enough that a corrupt length can
    // never make us buffer without bound.
    static constexpr quint32 maximumFrameSize = 64 * 1024 * 1024;

    enum Result { NeedMore, Frame, Error };

    void append(const QByteArray &bytes);
    // What the device has, read straight into the reader's buffer.
    void appendFrom(QIODevice *device);
    // On Frame, payload holds the next frame's payload; Error is final.
    Result next(QByteArray *payload);
    // The same in place: the bytes stay valid until the next append().
    Result next(const char **payload, int *size);
    QString errorString() const { return error; }
    bool isEmpty() const { return pending.size() == offset; }

    // The frame of a payload, as the other side reads it.
    static QByteArray frame(const QByteArray &payload);

private:
    void dropConsumed();

    QByteArray pending;
    int offset = 0;
    QString error;
};

#endif // FRAMEREADER_H

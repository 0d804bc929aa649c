// SPDX-License-Identifier: BSD-3-Clause
#include "debugmessage.h"
#include "protocol.h"

#include <QtCore/qendian.h>

#include <cstring>

namespace {
// Reads fields as QDataStream writes them, big-endian, straight from the
// packet's bytes: a QDataStream would cost a QBuffer, a QObject, for every
// message, and a client must keep up with millions a second.
class FieldReader
{
public:
    FieldReader(const char *packet, int size) : data(packet), size(size) {}

    template<typename Integer>
    bool read(Integer *value)
    {
        if (remaining() < int(sizeof(Integer)))
            return false;
        *value = qFromBigEndian<Integer>(data + position);
        position += int(sizeof(Integer));
        return true;
    }

    // As QDataStream reads a QByteArray: a count, then that many bytes; the
    // count 0xFFFFFFFF is a null array. A null one points into the packet
    // too, so that its no bytes can be copied as any others are: memcpy()
    // takes no null pointer, not even for none.
    bool read(ByteView *value)
    {
        const char *bytes;
        int count;
        bool isNull;
        if (!Protocol::readByteArray(data, size, &position, &bytes, &count, &isNull))
            return false;
        *value = ByteView{bytes, count, isNull};
        return true;
    }

    // Whether the next field is the byte array bytes; if so it is read.
    bool skipIf(const QByteArray &bytes)
    {
        if (remaining() < 4 + bytes.size()
            || qFromBigEndian<quint32>(data + position) != quint32(bytes.size())
            || memcmp(data + position + 4, bytes.constData(), size_t(bytes.size())) != 0)
            return false;
        position += 4 + bytes.size();
        return true;
    }

    int remaining() const { return size - position; }

private:
    const char *data;
    int size;
    int position = 0;
};
} // namespace

bool decodeDebugMessage(const char *packet, int size, DebugMessageView *message,
                        QString *error)
{
    FieldReader in(packet, size);

    QString failedField;
    const auto read = [&](auto *value, const char *field) {
        if (in.read(value))
            return true;
        failedField = QLatin1String(field);
        return false;
    };

    // Compared in place: the tag is the same in every packet.
    static const QByteArray expectedTag = QByteArrayLiteral("MESSAGE");
    ByteView tag;
    if (!in.skipIf(expectedTag) && read(&tag, "tag")) {
        *error = QStringLiteral("the packet's tag is \"%1\", not \"MESSAGE\"")
                         .arg(QString::fromLatin1(tag.toByteArray().left(32).toPercentEncoding()));
        return false;
    }
    DebugMessageView decoded;
    const bool complete = failedField.isEmpty() && read(&decoded.type, "type")
            && read(&decoded.text, "text") && read(&decoded.file, "file")
            && read(&decoded.line, "line") && read(&decoded.function, "function")
            && read(&decoded.category, "category") && read(&decoded.timestamp, "timestamp");
    if (!complete) {
        *error = QStringLiteral("the packet of %1 bytes ends inside its %2 field")
                         .arg(size).arg(failedField);
        return false;
    }
    if (in.remaining() > 0) {
        *error = QStringLiteral("the packet has %1 bytes after its timestamp").arg(in.remaining());
        return false;
    }
    *message = decoded;
    return true;
}

bool decodeDebugMessage(const QByteArray &packet, int streamVersion, DebugMessage *message,
                        QString *error)
{
    Q_UNUSED(streamVersion)
    DebugMessageView view;
    if (!decodeDebugMessage(packet.constData(), packet.size(), &view, error))
        return false;
    *message = {view.type,          view.text.toByteArray(),     view.file.toByteArray(),
                view.line,          view.function.toByteArray(), view.category.toByteArray(),
                view.timestamp};
    return true;
}

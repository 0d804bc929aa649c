// SPDX-License-Identifier: BSD-3-Clause
#include "debugmessage.h"

#include <QtCore/qdatastream.h>

bool decodeDebugMessage(const QByteArray &packet, int streamVersion, DebugMessage *message,
                        QString *error)
{
    QDataStream in(packet);
    in.setVersion(streamVersion);

    QString failedField;
    const auto read = [&](auto &value, const char *field) {
        in >> value;
        if (in.status() == QDataStream::Ok)
            return true;
        failedField = QLatin1String(field);
        return false;
    };

    QByteArray tag;
    if (read(tag, "tag") && tag != "MESSAGE") {
        *error = QStringLiteral("the packet's tag is \"%1\", not \"MESSAGE\"")
                         .arg(QString::fromLatin1(tag.left(32).toPercentEncoding()));
        return false;
    }
    DebugMessage decoded;
    const bool complete = failedField.isEmpty() && read(decoded.type, "type")
            && read(decoded.text, "text") && read(decoded.file, "file")
            && read(decoded.line, "line") && read(decoded.function, "function")
            && read(decoded.category, "category") && read(decoded.timestamp, "timestamp");
    if (!complete) {
        *error = QStringLiteral("the packet of %1 bytes ends inside its %2 field")
                         .arg(packet.size()).arg(failedField);
        return false;
    }
    if (!in.atEnd()) {
        *error = QStringLiteral("the packet has %1 bytes after its timestamp")
                         .arg(in.device()->bytesAvailable());
        return false;
    }
    *message = decoded;
    return true;
}

// SPDX-License-Identifier: BSD-3-Clause
#include "qrequestwithhello.h"
#include "qclientrequest.h"
#include "qconnectionbacklog.h"

#include <QtCore/qdatastream.h>
#include <QtCore/qendian.h>

QT_BEGIN_NAMESPACE

namespace {
// A frame is its length, itself included, as a little-endian 32-bit count,
// then the service's name and the message in the connection's encoding.
constexpr qint64 lengthSize = 4;
// The name, the message's own count and a request of the largest rules
// with room to spare: anything longer is no request.
constexpr qint64 largestFrame = QClientRequest::largestRules + 1024;
} // namespace

QByteArray QRequestWithHello::find(const QObject *connector, const QString &service,
                                   int streamVersion)
{
    QConnectionBacklog connection;
    connection.find(connector);
    QIODevice *device = connection.device();
    if (!device || device->bytesAvailable() < lengthSize)
        return QByteArray();
    const QByteArray length = device->peek(lengthSize);
    const qint64 frameSize = qFromLittleEndian<quint32>(length.constData());
    if (frameSize <= lengthSize || frameSize > largestFrame || device->bytesAvailable() < frameSize)
        return QByteArray();
    QDataStream frame(device->peek(frameSize).mid(lengthSize));
    frame.setVersion(streamVersion);
    QString name;
    QByteArray message;
    frame >> name >> message;
    if (frame.status() != QDataStream::Ok || name != service)
        return QByteArray();
    return message;
}

QT_END_NAMESPACE

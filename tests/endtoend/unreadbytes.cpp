// SPDX-License-Identifier: BSD-3-Clause
#include "unreadbytes.h"

#include <QtCore/qfile.h>
#include <QtNetwork/qlocalsocket.h>
#include <QtNetwork/qtcpsocket.h>

#include <sys/ioctl.h>

namespace {
qint64 kernelReceiveQueue(qintptr descriptor)
{
    int queued = 0;
    return ::ioctl(int(descriptor), FIONREAD, &queued) == 0 ? queued : -1;
}

// The peer's send queue, from its line in /proc/net/tcp: the one whose
// local port is our peer port and whose remote port is ours.
qint64 peerSendQueue(const QTcpSocket *socket)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const auto port = [](const QByteArray &address) {
        return address.mid(address.indexOf(':') + 1).toUInt(nullptr, 16);
    };
    table.readLine(); // the heading
    for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5 || port(fields.at(1)) != socket->peerPort()
            || port(fields.at(2)) != socket->localPort())
            continue;
        return fields.at(4).left(fields.at(4).indexOf(':')).toLongLong(nullptr, 16);
    }
    return -1;
}
} // namespace

qint64 unreadBytes(QIODevice *device)
{
    if (auto *socket = qobject_cast<QTcpSocket *>(device)) {
        const qint64 received = kernelReceiveQueue(socket->socketDescriptor());
        const qint64 unsent = peerSendQueue(socket);
        return received < 0 || unsent < 0 ? -1 : socket->bytesAvailable() + received + unsent;
    }
    if (auto *socket = qobject_cast<QLocalSocket *>(device)) {
        // A local stream socket queues what the peer sent on our side only.
        const qint64 received = kernelReceiveQueue(socket->socketDescriptor());
        return received < 0 ? -1 : socket->bytesAvailable() + received;
    }
    return -1;
}

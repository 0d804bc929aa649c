// SPDX-License-Identifier: BSD-3-Clause
#include "qclientpresence.h"

#include <private/qqmldebugconnector_p.h>

#include <QtCore/qcoreevent.h>
#include <QtNetwork/qabstractsocket.h>
#include <QtNetwork/qlocalsocket.h>

QT_BEGIN_NAMESPACE

namespace {
// A socket whose peer has gone stays open until Qt's server deletes it,
// which it does only when the next client connects.
bool reachesPeer(const QIODevice *device)
{
    if (const auto *socket = qobject_cast<const QAbstractSocket *>(device))
        return socket->state() == QAbstractSocket::ConnectedState;
    if (const auto *socket = qobject_cast<const QLocalSocket *>(device))
        return socket->state() == QLocalSocket::ConnectedState;
    return device->isOpen();
}
} // namespace

QClientPresence::QClientPresence(QQmlDebugConnector *connector) : connector(connector)
{
    moveToThread(connector->thread());
}

void QClientPresence::serviceEnabled()
{
    reading = true;
}

void QClientPresence::serviceDisabled()
{
    reading = false;
}

QIODevice *QClientPresence::connection()
{
    if (!reading)
        return nullptr;
    if (!deviceSought) {
        deviceSought = true;
        // From the first client on, the next ones are looked for; a filter
        // is installed in the thread where its object lives.
        connector->installEventFilter(this);
        connectionBacklog.find(connector);
        if (QIODevice *device = connectionBacklog.device())
            watch(device);
    }
    QIODevice *device = connectionBacklog.device();
    // Gone before it was watched.
    if (device && !reachesPeer(device)) {
        leave(device);
        return nullptr;
    }
    return device;
}

bool QClientPresence::eventFilter(QObject *watched, QEvent *event)
{
    // Qt's server makes a child of its own for each new connection. By the
    // time a call posted now runs, it has set the connection up, and in
    // blocking mode read the hello and answered it as well.
    if (watched == connector && event->type() == QEvent::ChildAdded)
        QMetaObject::invokeMethod(this, &QClientPresence::lookForNewClient, Qt::QueuedConnection);
    return false;
}

void QClientPresence::lookForNewClient()
{
    QIODevice *const known = connectionBacklog.device();
    QConnectionBacklog found;
    found.find(connector);
    QIODevice *device = found.device();
    if (!device || device == known || !reachesPeer(device))
        return;
    if (known)
        leave(known);
    connectionBacklog = found;
    deviceSought = true;
    watch(device);
    if (connector->blockingMode()) {
        arrive();
    } else {
        // Nothing is given to the server while no client reads, so the
        // first write on the new device is its answer to the hello.
        QObject::disconnect(helloAnswered);
        helloAnswered = connect(device, &QIODevice::bytesWritten, this, &QClientPresence::arrive);
    }
}

void QClientPresence::watch(QIODevice *device)
{
    const auto left = [this, device] { leave(device); };
    if (auto *socket = qobject_cast<QAbstractSocket *>(device))
        connect(socket, &QAbstractSocket::disconnected, this, left);
    else if (auto *socket = qobject_cast<QLocalSocket *>(device))
        connect(socket, &QLocalSocket::disconnected, this, left);
    connect(device, &QIODevice::aboutToClose, this, left);
    // Only the address is compared: the device is half destroyed by now.
    connect(device, &QObject::destroyed, this, left);
}

void QClientPresence::arrive()
{
    QObject::disconnect(helloAnswered);
    if (!reading.exchange(true))
        emit clientArrived();
}

void QClientPresence::leave(const QObject *device)
{
    if (device != connectionBacklog.device() && connectionBacklog.device())
        return;
    QObject::disconnect(helloAnswered);
    connectionBacklog = QConnectionBacklog();
    if (reading.exchange(false))
        emit clientLeft();
}

QT_END_NAMESPACE

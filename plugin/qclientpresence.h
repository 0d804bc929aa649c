// SPDX-License-Identifier: BSD-3-Clause
#ifndef QCLIENTPRESENCE_H
#define QCLIENTPRESENCE_H

#include "qconnectionbacklog.h"

#include <QtCore/qobject.h>

#include <atomic>

QT_BEGIN_NAMESPACE

class QQmlDebugConnector;

// Whether a client reads the connector's connection now. Qt's debug server
// keeps a service enabled from one client to the next: it tells the service
// neither that a client went nor that the next one said hello, and discards
// what it is given in between. So the connection is watched instead: its
// device disconnecting, closing or going ends a client, and a new connection
// of the server brings the next once the server has answered its hello.
// Lives in the connector's thread.
class QClientPresence : public QObject
{
    Q_OBJECT
public:
    explicit QClientPresence(QQmlDebugConnector *connector);

    // From any thread.
    bool isClientReading() const { return reading.load(); }
    // From any thread: a client's hello enabled the service, or the client
    // switched it off, staying connected.
    void serviceEnabled();
    void serviceDisabled();
    // On the connector's thread: the device of the client that reads now,
    // found when first asked. None while no client reads, or with a
    // transport where none is found.
    QIODevice *connection();
    QConnectionBacklog &backlog() { return connectionBacklog; }

Q_SIGNALS:
    // On the connector's thread.
    void clientArrived();
    void clientLeft();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void lookForNewClient();
    void watch(QIODevice *device);
    void arrive();
    void leave(const QObject *device);

    QQmlDebugConnector *const connector;
    std::atomic<bool> reading{false};
    // The connector's thread only.
    QConnectionBacklog connectionBacklog;
    bool deviceSought = false;
    QMetaObject::Connection helloAnswered;
};

QT_END_NAMESPACE

#endif // QCLIENTPRESENCE_H

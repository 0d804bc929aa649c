// SPDX-License-Identifier: BSD-3-Clause
#ifndef QCONNECTIONBACKLOG_H
#define QCONNECTIONBACKLOG_H

#include <QtCore/qiodevice.h>
#include <QtCore/qpointer.h>

QT_BEGIN_NAMESPACE

class QDeadlineTimer;

// The bytes that Qt's debug server has written to its connection and the
// connection has yet to send. Qt keeps that device to itself; it is found
// among the objects that send signals to the connector's own children (the
// server's packet protocol reads and writes it through its readyRead and
// bytesWritten). Used on the connector's thread only, where the server
// makes and changes those connections.
class QConnectionBacklog
{
public:
    // Looks for the device anew: each client comes on a device of its own.
    // None is found with a transport that works otherwise.
    void find(const QObject *connector);
    QIODevice *device() const { return connection.data(); }
    // Negative while no device is known.
    qint64 bytes() const;
    // Returns once the device has sent everything, or at the deadline.
    void waitUntilWritten(const QDeadlineTimer &deadline);

private:
    QPointer<QIODevice> connection;
};

QT_END_NAMESPACE

#endif // QCONNECTIONBACKLOG_H

// SPDX-License-Identifier: BSD-3-Clause
#include "qconnectionbacklog.h"

#include <private/qobject_p.h>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <private/qobject_p_p.h>
#endif

#include <QtCore/qdeadlinetimer.h>

#include <limits>

QT_BEGIN_NAMESPACE

namespace {
// An open, writable device of the receiver's thread connected to it. Qt
// puts the newest connection first, and a new client's device is the
// newest.
QIODevice *deviceSendingTo(const QObject *receiver)
{
    const QObjectPrivate::ConnectionData *connections =
            QObjectPrivate::get(const_cast<QObject *>(receiver))->connections.loadRelaxed();
    if (!connections)
        return nullptr;
    for (const QObjectPrivate::Connection *c = connections->senders; c; c = c->next) {
        QIODevice *device = qobject_cast<QIODevice *>(c->sender);
        if (device && device->isOpen() && device->isWritable()
            && device->thread() == receiver->thread())
            return device;
    }
    return nullptr;
}
} // namespace

void QConnectionBacklog::find(const QObject *connector)
{
    connection = nullptr;
    // Children are kept in the order they were made: the newest last.
    const QObjectList &children = connector->children();
    for (auto child = children.crbegin(); child != children.crend() && !connection; ++child)
        connection = deviceSendingTo(*child);
}

qint64 QConnectionBacklog::bytes() const
{
    return connection ? connection->bytesToWrite() : -1;
}

void QConnectionBacklog::waitUntilWritten(const QDeadlineTimer &deadline)
{
    while (connection && connection->bytesToWrite() > 0 && !deadline.hasExpired()) {
        const qint64 remaining = qMin<qint64>(deadline.remainingTime(),
                                              std::numeric_limits<int>::max());
        if (!connection->waitForBytesWritten(int(remaining)))
            break;
    }
}

QT_END_NAMESPACE

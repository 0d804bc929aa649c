// SPDX-License-Identifier: BSD-3-Clause
#ifndef QPACKETHANDOVER_H
#define QPACKETHANDOVER_H

#include <QtCore/qbytearray.h>
#include <QtCore/qlist.h>
#include <QtCore/qsharedpointer.h>

#include <functional>

QT_BEGIN_NAMESPACE

class QObject;
class QPacketHandOverState;

// Carries packets from the threads that make them to the one thread that
// may hand them on, in batches. A making thread only appends; at most one
// wake-up of the hand-over thread is pending at a time, and once woken that
// thread keeps taking what has gathered until a round finds nothing.
// Packets are handed over in the order in which they were queued, across
// threads too: two log calls that the program orders (by a lock, a join, a
// queued call, an atomic) reach the sink in that order.
class QPacketHandOver
{
public:
    // Called on the hand-over thread with what was pending, and with how
    // many packets were dropped since the last call because the queue was
    // full.
    using Sink = std::function<void(const QList<QByteArray> &packets, quint64 dropped)>;

    static constexpr qint64 defaultCapacity = 16 * 1024 * 1024;

    // Packets are handed over on the thread that receiver lives in, by an
    // object of ours that lives there too.
    QPacketHandOver(QObject *receiver, Sink sink, qint64 capacity = defaultCapacity);
    // Pending packets are dropped, and the sink is never called again, even
    // by a wake-up still on its way.
    ~QPacketHandOver();

    bool isHandOverThread() const;

    enum Bound { Bounded, Unbounded };
    // From any thread. A bounded packet that would take the queue past its
    // capacity is dropped and counted, and false returned.
    bool enqueue(const QByteArray &packet, Bound bound = Bounded);
    // On the hand-over thread: everything pending goes to the sink now.
    void handOverPending();
    // From any thread: returns once everything queued before the call has
    // been handed over and the sink has returned, or when the timeout has
    // passed (false). On the hand-over thread it hands over itself.
    bool waitUntilHandedOver(int timeoutMs);
    bool hasPending() const;
    void discardPending();

private:
    Q_DISABLE_COPY(QPacketHandOver)
    QSharedPointer<QPacketHandOverState> d;
};

QT_END_NAMESPACE

#endif // QPACKETHANDOVER_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef QPACKETHANDOVER_H
#define QPACKETHANDOVER_H

#include <QtCore/qbytearray.h>
#include <QtCore/qlist.h>
#include <QtCore/qsharedpointer.h>

#include <functional>

QT_BEGIN_NAMESPACE

class QDeadlineTimer;
class QIODevice;
class QMessagePacketWriter;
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
    // many packets the queue, being full, dropped right after the last of
    // them, before any that follows in a later call: every drop between
    // those two packets and none other; since is when the first of those
    // was dropped, in nanoseconds of the monotonic clock
    // (QDeadlineTimer::current()). The arrays share the queue's memory,
    // which is written again once the sink has returned: a sink that keeps
    // one keeps a copy.
    using Sink =
            std::function<void(const QList<QByteArray> &packets, quint64 dropped, qint64 since)>;

    // What the sink's connection allows, asked on the hand-over thread.
    struct Pacing
    {
        // How many bytes the sink may take now: none while the connection
        // is behind, and a negative count for no limit.
        std::function<qint64()> room;
        // The device behind room, asked right after it: a round that found
        // no room waits for it to report that it has written, or to go, not
        // for a timer. None where room knows of none.
        std::function<QIODevice *()> device;
        // Returns once the connection has sent what the sink gave it, or at
        // the deadline.
        std::function<void(const QDeadlineTimer &deadline)> drain;
        // Whether anyone reads the connection: while nobody does, the sink
        // would only discard what it is given, so nothing goes to it, not
        // even for a wait, and packets stay queued within the capacity
        // until resume() is called.
        std::function<bool()> reading;
        // Whether the reader wants each message's thread, asked as packets
        // are taken: a packet written with its thread goes without it
        // otherwise, as the packet of the eight fields alone. None: never.
        std::function<bool()> threadWanted;
    };

    // What is queued while nobody reads, kept for the next reader.
    struct History
    {
        // Bytes of packets kept while nobody reads, the oldest giving way to
        // the newest; none (as in History{}) keeps no history, and packets
        // are then bounded by the capacity alone.
        qint64 capacity;
        // The packet that follows a history, asked on the hand-over thread
        // once the sink has been given the packets of it: how many those
        // were, how many older ones gave way, and when the reader came, in
        // nanoseconds of the monotonic clock.
        std::function<QByteArray(quint64 kept, quint64 overwritten, qint64 since)> end;
    };

    static constexpr qint64 defaultCapacity = 16 * 1024 * 1024;

    // Packets are handed over on the thread that receiver lives in, by an
    // object of ours that lives there too. With a history, it is kept from
    // the start, and the capacity for a reader grows by its size: a history
    // that has just begun to leave does not crowd out what follows it.
    // A packet that may wait for room waits up to overflowWaitMs, none for
    // never.
    QPacketHandOver(QObject *receiver, Sink sink, qint64 capacity = defaultCapacity,
                    Pacing pacing = {}, History history = {}, int overflowWaitMs = 0);
    // Pending packets are dropped, and the sink is never called again, even
    // by a wake-up still on its way. What the sink calls may destroy it.
    ~QPacketHandOver();

    bool isHandOverThread() const;

    enum Bound { Bounded, Unbounded, Last, MayWait };
    // From any thread. A bounded packet that would take the queue past its
    // capacity is dropped, and false returned; one that may wait does so
    // first, for room, up to the overflow's bound, once per stall (see
    // QOverflowPolicy), but never on the hand-over thread nor inside the
    // sink; the drops between two
    // packets are told by one call of the sink, right after the first of
    // them. The last packet is unbounded, and holds the queue until
    // releaseLast(): nothing queued after it is handed over meanwhile.
    bool enqueue(const QByteArray &packet, Bound bound = Bounded);
    // The same, written straight into memory the hand-over keeps for the
    // calling thread.
    bool enqueue(const QMessagePacketWriter &packet, Bound bound = Bounded);
    // From any thread, once for each last packet, when the call that queued
    // it is over: what was queued after it follows, a moment later, so that
    // a process that aborts right after that call sees nothing follow it.
    void releaseLast();
    enum Pace { Paced, Everything };
    // On the hand-over thread: what is pending goes to the sink now, as far
    // as the connection has room, or all of it.
    void handOverPending(Pace pace = Everything);
    // From any thread: makes memory for as much as the queue holds resident
    // now and keeps it, so that a burst of packets never waits for the
    // system to provide memory. Done once; it takes as long as writing that
    // memory.
    void reserveMemory();
    // From any thread: a round that found no room looks again, e.g. once a
    // new connection has come.
    void resume();
    // For notifications on the hand-over thread that may come after this
    // object has gone, when they do nothing: a reader came, and is given
    // what was kept, and a round that found no room looks again; the
    // reader went, and what comes is kept.
    std::function<void()> readerArrived() const;
    std::function<void()> readerLeft() const;
    // As the sink's connection is about to end: what is pending goes as
    // fast as the connection takes it, until the timeout; what is left then
    // is dropped, and counted in a last call of the sink. From another
    // thread it waits for the hand-over thread to do so, a little longer
    // than the timeout at most, and not at all once that thread has
    // stopped.
    void handOverWithin(int timeoutMs);
    // From any thread: returns once everything queued before the call has
    // been handed over, the sink has returned and the connection has sent
    // it, or when the timeout has passed (false). On the hand-over thread
    // it hands over itself; once that thread has stopped, it returns false
    // at once.
    bool waitUntilHandedOver(int timeoutMs);
    bool hasPending() const;
    void discardPending();

    // From any thread, with a history. Nobody reads from now on: what is
    // queued, and what comes, is kept, within the history's capacity.
    void keepHistory();
    // From any thread: no packet waits for room from now on, and those that
    // wait stop, as the application ends.
    void stopWaiting();
    // How long packets have waited for room in all, in nanoseconds.
    qint64 waitedNSecs() const;
    // A reader came: what was kept goes to it first, then the history's
    // end, then what comes, bounded by the capacity again.
    void endHistory();

private:
    Q_DISABLE_COPY(QPacketHandOver)
    bool isHandOverThreadRunning() const;
    QSharedPointer<QPacketHandOverState> d;
};

QT_END_NAMESPACE

#endif // QPACKETHANDOVER_H

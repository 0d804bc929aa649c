// SPDX-License-Identifier: BSD-3-Clause
#include "qpackethandover.h"
#include "mutexlocker.h"
#include "qflushwaiters.h"
#include "qhandoverdriver.h"
#include "qhistorypolicy.h"
#include "qlastpackethold.h"
#include "qlentpackets.h"
#include "qmessagepacketwriter.h"
#include "qorderedpacketqueue.h"
#include "qoverflowpolicy.h"
#include "qsinklock.h"

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qmutex.h>
#include <QtCore/qsemaphore.h>
#include <QtCore/qthread.h>

#include <atomic>
#include <cstring>

QT_BEGIN_NAMESPACE

// The hand-over joins seven units: the ordered queue, the history's
// policy, the hold of a last packet, the flush waiters, the driver of
// rounds, the policy of overflow and the packets lent to the sink.
// The orderings between them that it relies on, labelled where they are
// (the queue's own, and the driver's wake-ups, are listed in their units):
//
// [append:count], then [flush:ticket] / [round:tickets], then
// [collect:marks]: a round that read the tickets before collecting hands
// over whatever was queued before each of them.
//
// [last:hold], under the shard's lock before the packet is written /
// [collect:marks], then the shard's lock, then [take:stop]: a take that can
// see a last packet sees its hold, and goes no further.
//
// [take:release] / [discard:release], then the overflow's [round:waiters]:
// a thread that waits for room is woken by whatever makes it.
//
// [loan:end], then [take:recycle], then the shard's lock as the next
// collect gives the chunks back / the shard's lock, then a making thread
// writes a chunk again: what the sink was lent stays as it was until the
// sink has returned.

namespace {
constexpr int handOverGraceMs = 100;

// The hand-over whose sink this thread is in: a message that the receiver
// logs meanwhile must not start another hand-over inside this one, and the
// owner destroyed from in there must not wait for the lock the round holds.
thread_local const QPacketHandOverState *handingOverOnThisThread = nullptr;
} // namespace

// Shared by the owner and the driver's object on the hand-over thread, so
// that a wake-up reaching it after the owner has gone still finds valid
// state, and nothing to hand over.
class QPacketHandOverState : public QHandOverDriver::Rounds
{
public:
    QPacketHandOverState(QPacketHandOver::Sink sink, qint64 capacity, QPacketHandOver::Pacing pacing,
                         QPacketHandOver::History history, int overflowWaitMs)
        : capacity(capacity + qMax<qint64>(0, history.capacity)),
          overflow(overflowWaitMs),
          history(history.capacity),
          endOfHistory(std::move(history.end)),
          sink(std::move(sink)),
          pacing(std::move(pacing))
    {
    }

    using Outcome = QHandOverDriver::Outcome;
    static constexpr Outcome HandedOver = QHandOverDriver::HandedOver;
    static constexpr Outcome NothingPending = QHandOverDriver::NothingPending;
    static constexpr Outcome NoRoom = QHandOverDriver::NoRoom;

    Outcome handOverRound() override;
    bool anythingPending() const override;
    Outcome handOver(QPacketHandOver::Pace pace);
    bool nobodyReads(const QSinkHeld &) const;
    void drain(const QSinkHeld &, const QDeadlineTimer &deadline);
    void handOverWithin(const QDeadlineTimer &deadline);
    void serveFlushes(const QSinkHeld &held, quint64 served);
    bool waitForRoom(qsizetype size);
    template <typename Write>
    bool enqueue(qsizetype size, QPacketHandOver::Bound bound, Write write,
                 QOrderedPacketQueue::Kind kind);
    void releaseLast();
    // The packets are in lent.
    struct Taken
    {
        // A run of drops that the packets reached, and that is complete:
        // its notice follows them.
        quint64 dropped = 0;
        qint64 since = 0;
    };
    Taken takeInOrder(const QSinkHeld &held, qint64 limit);
    quint64 takeRun();
    quint64 discardOldest(const QSinkHeld &held, qint64 bytes);
    quint64 discardQueued(const QSinkHeld &held);
    enum HistoryRoom { Kept, GivenWay, NotKept };
    HistoryRoom admitToHistory(qsizetype size);
    void endHistoryIfReached(const QSinkHeld &);
    void keepHistory();
    void endHistory();
    void letGo(const QSinkHeld &held);

    QHandOverDriver driver;
    const qint64 capacity;
    QOverflowPolicy overflow;
    QHistoryPolicy history;
    const std::function<QByteArray(quint64 kept, quint64 overwritten, qint64 since)> endOfHistory;
    QOrderedPacketQueue queue;
    // What a take gives the sink: the queue's memory, until the sink returns.
    QLentPackets lent;
    // What is queued behind a last packet waits, as any packet waits for
    // room.
    QLastPacketHold last;

    // Held while packets are taken and while the sink runs, so that the
    // owner cannot go mid-batch.
    QMutex sinkMutex;
    QPacketHandOver::Sink sink;
    QPacketHandOver::Pacing pacing;
    // Drops that a take has reached, told once the next packet is there,
    // so that a run of them that spans takes is told once.
    quint64 runDropped = 0;
    qint64 runSince = 0;

    QFlushWaiters flushes;

    // Hand-over thread only: the owner was destroyed by what the sink
    // called, while the round held sinkMutex.
    bool ownerGone = false;
    // Set once, as the driver starts.
    QWeakPointer<QPacketHandOverState> self;
};

QHandOverDriver::Outcome QPacketHandOverState::handOverRound()
{
    return handOver(QPacketHandOver::Paced);
}

QHandOverDriver::Outcome QPacketHandOverState::handOver(QPacketHandOver::Pace pace)
{
    if (handingOverOnThisThread)
        return NothingPending;
    const QSinkLock sinkLocker(&sinkMutex);
    const QSinkHeld &held = sinkLocker.held();
    const quint64 served = flushes.requested(); // [round:tickets]
    // A wait for the last words takes everything, whatever the connection
    // holds already.
    const bool flushing = flushes.isWaiting(served);
    if (nobodyReads(held)) {
        // A wait ends at once: nothing it waits for can be sent now.
        if (flushing)
            serveFlushes(held, served);
        return anythingPending() ? NoRoom : NothingPending;
    }
    qint64 room = -1;
    if (pace == QPacketHandOver::Paced && !flushing && sink && pacing.room) {
        room = pacing.room();
        driver.watch(held, pacing.device ? pacing.device() : nullptr);
    }
    if (room == 0 && queue.pendingBytes() > 0)
        return NoRoom;
    history.startCount(held);
    queue.collect(held);
    bool any = false;
    // A take stops after a run of drops, and where a history ends, so that
    // the notice follows the last packet before. Without a limit what was
    // taken goes on after it, in the same call: a wait for the last words
    // has it all handed over, a fatal message last.
    for (;;) {
        const Taken taken = takeInOrder(held, room);
        history.countHanded(held, quint64(lent.lentCount()));
        // The drops before a history's end are told before it; nothing
        // follows a last packet that still holds the take, not even a
        // notice.
        const quint64 next = queue.nextOffset(held);
        const bool atEnd = taken.dropped == 0 && history.endOffset() <= next && next < last.end();
        if (atEnd)
            endHistoryIfReached(held);
        const bool handed = !lent.packets().isEmpty() || taken.dropped > 0;
        if (handed && sink) {
            handingOverOnThisThread = this;
            sink(lent.packets(), taken.dropped, taken.since);
            handingOverOnThisThread = nullptr;
        }
        lent.endLoan(); // [loan:end]
        queue.recycle(held); // [take:recycle]
        any = any || handed;
        // A paced round takes one batch: the room it asked for is spent.
        if (!(taken.dropped > 0 || atEnd) || ownerGone || (room >= 0 && handed))
            break;
    }
    if (flushes.isWaiting(served) && !ownerGone)
        serveFlushes(held, served);
    if (ownerGone) {
        letGo(held);
        return NothingPending;
    }
    return any ? HandedOver : NothingPending;
}

bool QPacketHandOverState::nobodyReads(const QSinkHeld &) const
{
    return sink && pacing.reading && !pacing.reading();
}

void QPacketHandOverState::drain(const QSinkHeld &, const QDeadlineTimer &deadline)
{
    if (!sink || !pacing.drain)
        return;
    // What the device reports meanwhile must not start a round inside this
    // one.
    handingOverOnThisThread = this;
    pacing.drain(deadline);
    handingOverOnThisThread = nullptr;
}

void QPacketHandOverState::handOverWithin(const QDeadlineTimer &deadline)
{
    Outcome outcome;
    while ((outcome = handOver(QPacketHandOver::Paced)) != NothingPending
           && !deadline.hasExpired()) {
        const QSinkLock sinkLocker(&sinkMutex);
        if (nobodyReads(sinkLocker.held()))
            break;
        if (outcome == NoRoom)
            drain(sinkLocker.held(), deadline);
    }
    const QSinkLock sinkLocker(&sinkMutex);
    const QSinkHeld &held = sinkLocker.held();
    const quint64 lost = discardQueued(held);
    if (lost > 0 && sink && !nobodyReads(held)) {
        // After everything that left: its time is now.
        handingOverOnThisThread = this;
        sink({}, lost, QDeadlineTimer::current().deadlineNSecs());
        handingOverOnThisThread = nullptr;
        if (ownerGone)
            letGo(held);
    }
}

// What the owner's destructor would have done,
// had the round not held the lock: nothing more reaches the sink, and no
// waiter waits for a hand-over that will not come.
void QPacketHandOverState::letGo(const QSinkHeld &held)
{
    sink = nullptr;
    pacing = {};
    discardQueued(held);
    flushes.serveAll(held);
}

void QPacketHandOverState::serveFlushes(const QSinkHeld &held, quint64 served)
{
    drain(held, flushes.deadline());
    // Only a round that serves a wait wakes anyone.
    flushes.serve(held, served);
}

// From a making thread that found the queue full: whether it may wait, and
// then whether room came. The hand-over thread would wait for itself, and
// inside the sink (where a message that a receiver logs comes, on that
// thread) it holds the lock that a round needs; while nobody reads
// no room comes, and the wait ends. Reading is asked under the overflow's
// lock, which the reader's leaving takes after it to release the waits:
// one of the two sees the other.
bool QPacketHandOverState::waitForRoom(qsizetype size)
{
    if (!overflow.waits() || driver.isOnThread() || !pacing.reading)
        return false;
    // Woken together, the waiters may each take the room that one saw, as
    // threads racing past the check may: by a packet each, never further.
    const bool woken = overflow.waitForRoom([this, size] {
        return queue.pendingBytes() + size <= capacity || !pacing.reading();
    });
    return woken && pacing.reading();
}

template <typename Write>
bool QPacketHandOverState::enqueue(qsizetype size, QPacketHandOver::Bound bound, Write write,
                                   QOrderedPacketQueue::Kind kind)
{
    // A packet that may wait is bounded as any other, by the history too.
    bool bounded = bound == QPacketHandOver::Bounded || bound == QPacketHandOver::MayWait;
    if (bounded && Q_UNLIKELY(history.isKept())) {
        switch (admitToHistory(size)) {
        case Kept:
            bounded = false;
            break;
        case GivenWay:
            return false;
        case NotKept:
            break;
        }
    }
    // Checked before, counted after: threads racing here may go past the
    // capacity by a packet each, never further.
    if ((bounded && queue.pendingBytes() + size > capacity
         && !(bound == QPacketHandOver::MayWait && waitForRoom(size)))
        || Q_UNLIKELY(size > QOrderedPacketQueue::largestPacket)) {
        // A refused packet leaves its place in the order: the take tells
        // the run of drops there, between the packets queued before and
        // after it. The first drop may come while nothing else is queued,
        // and its notice must not wait for a next packet.
        if (queue.appendDrop())
            driver.wakeUpOnce();
        return false;
    }
    const bool isLast = bound == QPacketHandOver::Last;
    queue.append(size, kind, write, [this, size, isLast](quint64 offset) {
        // Packets that other threads queue meanwhile get offsets past it,
        // and wait behind it until it is released.
        if (isLast)
            last.hold(offset + quint64(size)); // [last:hold]
    });
    driver.wakeUpOnce();
    return true;
}

void QPacketHandOverState::releaseLast()
{
    if (!last.callEnded())
        return;
    const QSharedPointer<QPacketHandOverState> state = self.toStrongRef();
    driver.postAfter(QLastPacketHold::graceMs, [state] {
        if (state->last.release())
            state->driver.wakeUpAnew();
    });
}

// Takes packets in the order of their offsets, up to the first one that has
// not arrived yet, or once limit bytes are taken if limit is not negative,
// or where a run of drops ends: its notice goes between the packets before
// and after it. They are lent as they lie in the queue's chunks, which stay
// until the loan ends.
QPacketHandOverState::Taken QPacketHandOverState::takeInOrder(const QSinkHeld &held,
                                                              qint64 limit)
{
    Taken taken;
    const quint64 stop = qMin(history.endOffset(), last.end()); // [take:stop]
    qint64 bytes = 0;
    bool packetAfterDrops = false;
    // Decided as the packets go, whatever the reader wanted when they came.
    const qsizetype threadFields = pacing.threadWanted && pacing.threadWanted()
            ? 0
            : QMessagePacketWriter::threadFieldsSize;
    QOrderedPacketQueue::Record record;
    while (queue.next(held, stop, &record)) {
        if (record.kind == QOrderedPacketQueue::Kind::Drops) {
            if (runDropped == 0)
                runSince = record.droppedSince();
            runDropped += record.droppedCount();
        } else if (runDropped > 0) {
            packetAfterDrops = true;
            break;
        } else if (limit >= 0 && bytes >= limit) {
            break;
        } else {
            const qsizetype size = record.kind == QOrderedPacketQueue::Kind::PacketWithThread
                    ? record.size - threadFields
                    : record.size;
            bytes += size;
            lent.lend(record.bytes, size);
        }
        queue.consume(held);
    }
    queue.release(held); // [take:release]
    overflow.roomMade(held, queue.pendingBytes(), capacity);
    // A run is told once a packet follows it, or where the take stops, or
    // when nothing is on its way into a shard that could still join it.
    const quint64 next = queue.nextOffset(held);
    if (runDropped > 0 && (packetAfterDrops || next >= stop || next == queue.queued())) {
        taken.dropped = runDropped;
        taken.since = runSince;
        runDropped = 0;
    }
    return taken;
}

// The run of drops that a take reached and did not tell: it lies below any
// cut.
quint64 QPacketHandOverState::takeRun()
{
    const quint64 count = runDropped;
    runDropped = 0;
    return count;
}

quint64 QPacketHandOverState::discardOldest(const QSinkHeld &held, qint64 bytes)
{
    const quint64 discarded = takeRun() + queue.discardOldest(held, bytes); // [discard:release]
    overflow.roomMade(held, queue.pendingBytes(), capacity);
    return discarded;
}

// Returns how many packets were discarded or dropped.
quint64 QPacketHandOverState::discardQueued(const QSinkHeld &held)
{
    const quint64 discarded = takeRun() + queue.discardAll(held); // [discard:release]
    overflow.roomMade(held, queue.pendingBytes(), capacity);
    return discarded;
}

// From a making thread while the history is kept: whether the packet is
// kept, gave way itself (it is larger than the whole history), or meets the
// capacity instead.
QPacketHandOverState::HistoryRoom QPacketHandOverState::admitToHistory(qsizetype size)
{
    // Read once: every thread's packet moves the count it is made of. Packets
    // are taken under the sink's lock, which a message logged from inside the
    // sink finds held by its own thread.
    const QHistoryPolicy::Admission admission =
            history.admit(queue.pendingBytes() + size, size, handingOverOnThisThread == this);
    switch (admission) {
    case QHistoryPolicy::Kept:
        return Kept;
    case QHistoryPolicy::GivenWay:
        return GivenWay;
    case QHistoryPolicy::NotKept:
        return NotKept;
    case QHistoryPolicy::RoomWanted:
    case QHistoryPolicy::RoomNeeded:
        break;
    }
    const QSinkTryLock sinkLocker(&sinkMutex, admission == QHistoryPolicy::RoomNeeded
                                                      ? MutexTryLocker::Wait
                                                      : MutexTryLocker::DoNotWait);
    if (const QSinkHeld *held = sinkLocker.held()) {
        history.makeRoom(*held, size, [this] { return queue.pendingBytes(); },
                         [this, held](qint64 bytes) { return discardOldest(*held, bytes); });
    }
    return Kept;
}

void QPacketHandOverState::keepHistory()
{
    // Whatever the history does, nobody reads: the room that waits are for
    // would not come.
    overflow.releaseAll(QOverflowPolicy::ForNow);
    history.keep();
}

void QPacketHandOverState::endHistory()
{
    // Every packet below this count is kept.
    if (history.end(queue.queued())) {
        // The end must not wait for a next packet, nor for a round that
        // found nobody reading to be resumed.
        driver.wakeUpAnew();
    }
}

// Expects the packets of the history handed over: the packet that ends it
// follows them.
void QPacketHandOverState::endHistoryIfReached(const QSinkHeld &held)
{
    QHistoryPolicy::Ended ended;
    if (!history.takeEnd(held, queue.nextOffset(held), &ended))
        return;
    if (endOfHistory)
        lent.append(endOfHistory(ended.kept, ended.overwritten, ended.since));
}

bool QPacketHandOverState::anythingPending() const
{
    const quint64 released = queue.released();
    // Held behind a last packet that has gone: nothing goes until it is
    // released, which starts a round of its own.
    if (released >= last.end())
        return false;
    return queue.queued() > released || queue.dropsArrived() || history.isEnding(); // [round:pending]
}

QPacketHandOver::QPacketHandOver(QObject *receiver, Sink sink, qint64 capacity, Pacing pacing,
                                 History history, int overflowWaitMs)
    : d(QSharedPointer<QPacketHandOverState>::create(std::move(sink), capacity, std::move(pacing),
                                                     std::move(history), overflowWaitMs))
{
    d->self = d;
    // The history's memory is taken at once and kept, as the queue's is
    // once a reader comes: chunks that give way go back to it rather than
    // from one thread's heap to another's.
    if (d->history.capacity() > 0)
        d->queue.reserve(d->history.capacity() + d->history.capacity() / 4);
    d->driver.start(d, receiver->thread());
}

QPacketHandOver::~QPacketHandOver()
{
    d->overflow.releaseAll(QOverflowPolicy::ForGood);
    if (handingOverOnThisThread == d.data()) {
        // Destroyed by what the sink called, on this thread: the round
        // holds the lock, and lets go of the rest once the sink returns.
        d->ownerGone = true;
    } else {
        const QSinkLock locker(&d->sinkMutex);
        d->sink = nullptr;
        d->pacing = {};
        d->discardQueued(locker.held());
    }
    d->driver.retire();
}

bool QPacketHandOver::isHandOverThread() const
{
    return d->driver.isOnThread();
}

bool QPacketHandOver::enqueue(const QByteArray &packet, Bound bound)
{
    return d->enqueue(packet.size(), bound, [&packet](char *out) {
        std::memcpy(out, packet.constData(), size_t(packet.size()));
    }, QOrderedPacketQueue::Kind::Packet);
}

bool QPacketHandOver::enqueue(const QMessagePacketWriter &packet, Bound bound)
{
    return d->enqueue(packet.size(), bound, [&packet](char *out) { packet.write(out); },
                      packet.hasThread() ? QOrderedPacketQueue::Kind::PacketWithThread
                                         : QOrderedPacketQueue::Kind::Packet);
}

void QPacketHandOver::handOverPending(Pace pace)
{
    // The sink may destroy this object: only the state is used after it.
    const QSharedPointer<QPacketHandOverState> state = d;
    state->driver.handedOver(state->handOver(pace));
}

void QPacketHandOver::releaseLast()
{
    d->releaseLast();
}

void QPacketHandOver::reserveMemory()
{
    d->queue.reserve(d->capacity);
}

void QPacketHandOver::resume()
{
    if (isHandOverThread())
        d->driver.resume();
    else
        d->driver.wakeUpAnew();
}

std::function<void()> QPacketHandOver::readerArrived() const
{
    // The driver holds the state until its thread has deleted its object, after
    // anything that thread was doing.
    const QWeakPointer<QPacketHandOverState> state = d;
    return [state] {
        if (const QSharedPointer<QPacketHandOverState> alive = state.toStrongRef()) {
            alive->endHistory();
            alive->driver.resume();
        }
    };
}

std::function<void()> QPacketHandOver::readerLeft() const
{
    const QWeakPointer<QPacketHandOverState> state = d;
    return [state] {
        if (const QSharedPointer<QPacketHandOverState> alive = state.toStrongRef())
            alive->keepHistory();
    };
}

void QPacketHandOver::handOverWithin(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The sink may destroy this object: only the state is used after it.
    const QSharedPointer<QPacketHandOverState> state = d;
    if (isHandOverThread()) {
        state->handOverWithin(deadline);
        return;
    }
    if (!isHandOverThreadRunning())
        return;
    // Shared, so that a call that comes after the wait has given up finds
    // what it uses.
    const auto done = QSharedPointer<QSemaphore>::create();
    d->driver.post([state, deadline, done] {
        state->handOverWithin(deadline);
        done->release();
    });
    // Time for the last batch to leave after the deadline.
    done->tryAcquire(1, int(deadline.remainingTime()) + handOverGraceMs);
}

bool QPacketHandOver::isHandOverThreadRunning() const
{
    return d->driver.isThreadRunning();
}

bool QPacketHandOver::waitUntilHandedOver(int timeoutMs)
{
    // Nothing would serve the wait.
    if (!isHandOverThreadRunning())
        return false;
    const QDeadlineTimer deadline(timeoutMs);
    const quint64 ticket = d->flushes.request(deadline); // [flush:ticket]
    if (isHandOverThread()) {
        // The sink may destroy this object.
        const QSharedPointer<QPacketHandOverState> state = d;
        state->handOver(Everything);
        return state->flushes.isServed(ticket);
    }
    d->driver.wakeUpAnew();
    return d->flushes.wait(ticket, deadline);
}

bool QPacketHandOver::hasPending() const
{
    return d->anythingPending();
}

void QPacketHandOver::discardPending()
{
    const QSinkLock locker(&d->sinkMutex);
    d->discardQueued(locker.held());
}

void QPacketHandOver::keepHistory()
{
    d->keepHistory();
}

void QPacketHandOver::stopWaiting()
{
    d->overflow.releaseAll(QOverflowPolicy::ForGood);
}

qint64 QPacketHandOver::waitedNSecs() const
{
    return d->overflow.waitedNSecs();
}

void QPacketHandOver::endHistory()
{
    d->endHistory();
}

QT_END_NAMESPACE

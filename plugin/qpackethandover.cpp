// SPDX-License-Identifier: BSD-3-Clause
#include "qpackethandover.h"
#include "mutexlocker.h"
#include "threadshard.h"

#include <QtCore/qalgorithms.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qcoreevent.h>
#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qmutex.h>
#include <QtCore/qthread.h>
#include <QtCore/qwaitcondition.h>

#include <atomic>

QT_BEGIN_NAMESPACE

namespace {
static_assert(threadShardCount <= 64, "one bit of nonEmptyShards per shard");

struct alignas(64) Shard
{
    QMutex mutex;
    QList<QByteArray> packets;
};

// Set while this thread is in the sink: a message that the receiver logs
// meanwhile must not start another hand-over inside this one.
thread_local bool handingOverOnThisThread = false;

class Courier;
} // namespace

// Shared by the owner and the courier, so that a wake-up reaching the
// courier after the owner has gone still finds valid state, and nothing to
// hand over.
class QPacketHandOverState
{
public:
    QPacketHandOverState(QPacketHandOver::Sink sink, qint64 capacity)
        : capacity(capacity), sink(std::move(sink))
    {
    }

    void wakeUp();
    void round();
    bool handOver();
    QList<QByteArray> takeAll();

    // Set once, before any packet is queued.
    Courier *courier = nullptr;
    const qint64 capacity;

    Shard shards[threadShardCount];
    // A bit per shard that may hold packets: a round visits only those.
    std::atomic<quint64> nonEmptyShards{0};
    std::atomic<qint64> queuedBytes{0};
    std::atomic<quint64> dropped{0};
    std::atomic<bool> wakeUpPending{false};

    // Held while the sink runs, so that the owner cannot go mid-batch.
    QMutex sinkMutex;
    QPacketHandOver::Sink sink;

    // Rounds count the waits they have served: a round that read the count
    // before taking the queue has handed over whatever was queued before it.
    QMutex flushMutex;
    QWaitCondition flushed;
    std::atomic<quint64> flushesRequested{0};
    std::atomic<quint64> flushesDone{0};
};

namespace {
const QEvent::Type wakeUpEvent = QEvent::Type(QEvent::registerEventType());

// Lives in the hand-over thread and runs a round for each wake-up posted to
// it. It owns no packets: whatever it finds it takes from the state.
class Courier : public QObject
{
public:
    explicit Courier(const QSharedPointer<QPacketHandOverState> &state) : state(state) {}

    // Every event that reaches it from another thread is one of ours.
    bool event(QEvent *event) override
    {
        annotateHandOverTo(&eventHandOver);
        if (event->type() == wakeUpEvent) {
            state->round();
            return true;
        }
        return QObject::event(event);
    }

    void wakeUp()
    {
        QEvent *event = new QEvent(wakeUpEvent);
        annotateHandOverFrom(&eventHandOver);
        QCoreApplication::postEvent(this, event);
    }

    // Qt deletes it in its own thread after any wake-up already posted to
    // it, and also if that thread's loop ends first: a finishing thread
    // still deletes what was left to it this way.
    void retire()
    {
        annotateHandOverFrom(&eventHandOver);
        deleteLater();
    }

private:
    // One for all couriers: unlike a courier's address, it is never freed
    // and reused while an event is on its way.
    static const char eventHandOver;
    const QSharedPointer<QPacketHandOverState> state;
};
const char Courier::eventHandOver = 0;
} // namespace

void QPacketHandOverState::wakeUp()
{
    courier->wakeUp();
}

void QPacketHandOverState::round()
{
    // While rounds find packets, the next one is posted at once and the
    // making threads post nothing; the batches grow with the load.
    if (handOver()) {
        wakeUp();
        return;
    }
    wakeUpPending = false;
    // A packet queued after the last take but before the flag was cleared
    // saw a wake-up pending and posted none.
    if (queuedBytes > 0 && !wakeUpPending.exchange(true))
        wakeUp();
}

bool QPacketHandOverState::handOver()
{
    if (handingOverOnThisThread)
        return false;
    MutexLocker sinkLocker(&sinkMutex);
    const quint64 served = flushesRequested;
    const QList<QByteArray> batch = takeAll();
    const quint64 lost = dropped.exchange(0);
    const bool any = !batch.isEmpty() || lost > 0;
    if (any && sink) {
        handingOverOnThisThread = true;
        sink(batch, lost);
        handingOverOnThisThread = false;
    }
    // Only a round that serves a wait wakes anyone; under the mutex, so that
    // a waiter between its test and its wait cannot miss the wake-up.
    if (served > flushesDone) {
        {
            MutexLocker locker(&flushMutex);
            flushesDone = served;
        }
        flushed.wakeAll();
    }
    return any;
}

QList<QByteArray> QPacketHandOverState::takeAll()
{
    QList<QByteArray> batch;
    qint64 bytes = 0;
    for (quint64 mask = nonEmptyShards.exchange(0); mask; mask &= mask - 1) {
        Shard &shard = shards[qCountTrailingZeroBits(mask)];
        QList<QByteArray> taken;
        {
            MutexLocker locker(&shard.mutex);
            taken.swap(shard.packets);
        }
        for (const QByteArray &packet : qAsConst(taken))
            bytes += packet.size();
        if (batch.isEmpty())
            batch.swap(taken);
        else
            batch.append(taken);
    }
    queuedBytes -= bytes;
    return batch;
}

QPacketHandOver::QPacketHandOver(QObject *receiver, Sink sink, qint64 capacity)
    : d(QSharedPointer<QPacketHandOverState>::create(std::move(sink), capacity))
{
    d->courier = new Courier(d);
    d->courier->moveToThread(receiver->thread());
}

QPacketHandOver::~QPacketHandOver()
{
    {
        MutexLocker locker(&d->sinkMutex);
        d->sink = nullptr;
    }
    discardPending();
    // A thread that no longer runs processes no events, and then nothing
    // else can be using the courier.
    if (d->courier->thread()->isRunning())
        d->courier->retire();
    else
        delete d->courier;
}

bool QPacketHandOver::isHandOverThread() const
{
    return d->courier->thread() == QThread::currentThread();
}

bool QPacketHandOver::enqueue(const QByteArray &packet, Bound bound)
{
    // Checked before, counted after: threads racing here may go past the
    // capacity by a packet each, never further.
    if (bound == Bounded && d->queuedBytes.load() + packet.size() > d->capacity) {
        ++d->dropped;
        return false;
    }
    const int index = threadShard();
    Shard &shard = d->shards[index];
    {
        MutexLocker locker(&shard.mutex);
        if (shard.packets.isEmpty())
            d->nonEmptyShards.fetch_or(quint64(1) << index);
        shard.packets.append(packet);
    }
    // Counted before the flag is read, and the round clears the flag before
    // it reads the count: one of the two sees the other.
    d->queuedBytes += packet.size();
    if (!d->wakeUpPending.load() && !d->wakeUpPending.exchange(true))
        d->wakeUp();
    return true;
}

void QPacketHandOver::handOverPending()
{
    d->handOver();
}

bool QPacketHandOver::waitUntilHandedOver(int timeoutMs)
{
    if (isHandOverThread()) {
        d->handOver();
        return true;
    }
    const quint64 goal = ++d->flushesRequested;
    // A round of its own, even if one is pending: that one may be queued
    // behind a long wait, and a spare round finds nothing and ends.
    d->wakeUpPending = true;
    d->wakeUp();
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker locker(&d->flushMutex);
    while (d->flushesDone < goal) {
        if (!d->flushed.wait(&d->flushMutex, deadline))
            break;
    }
    return d->flushesDone >= goal;
}

bool QPacketHandOver::hasPending() const
{
    return d->queuedBytes > 0 || d->dropped > 0;
}

void QPacketHandOver::discardPending()
{
    d->takeAll();
    d->dropped = 0;
}

QT_END_NAMESPACE

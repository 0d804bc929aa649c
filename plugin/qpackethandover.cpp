// SPDX-License-Identifier: BSD-3-Clause
#include "qpackethandover.h"
#include "threadshard.h"

#include <QtCore/qalgorithms.h>
#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qmetaobject.h>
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
} // namespace

// Shared with the wake-ups on their way, so that one arriving after the
// owner has gone still finds valid state, and nothing to hand over.
class QPacketHandOverState
{
public:
    QPacketHandOverState(QObject *receiver, QPacketHandOver::Sink sink, qint64 capacity)
        : receiver(receiver), capacity(capacity), sink(std::move(sink))
    {
    }

    void wakeUp(const QSharedPointer<QPacketHandOverState> &self);
    void round(const QSharedPointer<QPacketHandOverState> &self);
    bool handOver();
    QList<QByteArray> takeAll();

    QObject *const receiver;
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
    quint64 flushesRequested = 0;
    quint64 flushesDone = 0;
};

void QPacketHandOverState::wakeUp(const QSharedPointer<QPacketHandOverState> &self)
{
    QMetaObject::invokeMethod(receiver, [self] { self->round(self); }, Qt::QueuedConnection);
}

void QPacketHandOverState::round(const QSharedPointer<QPacketHandOverState> &self)
{
    // While rounds find packets, the next one is posted at once and the
    // making threads post nothing; the batches grow with the load.
    if (handOver()) {
        wakeUp(self);
        return;
    }
    wakeUpPending = false;
    // A packet queued after the last take but before the flag was cleared
    // saw a wake-up pending and posted none.
    if (queuedBytes > 0 && !wakeUpPending.exchange(true))
        wakeUp(self);
}

bool QPacketHandOverState::handOver()
{
    if (handingOverOnThisThread)
        return false;
    QMutexLocker sinkLocker(&sinkMutex);
    quint64 served;
    {
        QMutexLocker locker(&flushMutex);
        served = flushesRequested;
    }
    const QList<QByteArray> batch = takeAll();
    const quint64 lost = dropped.exchange(0);
    const bool any = !batch.isEmpty() || lost > 0;
    if (any && sink) {
        handingOverOnThisThread = true;
        sink(batch, lost);
        handingOverOnThisThread = false;
    }
    {
        QMutexLocker locker(&flushMutex);
        flushesDone = qMax(flushesDone, served);
    }
    flushed.wakeAll();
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
            QMutexLocker locker(&shard.mutex);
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
    : d(QSharedPointer<QPacketHandOverState>::create(receiver, std::move(sink), capacity))
{
}

QPacketHandOver::~QPacketHandOver()
{
    {
        QMutexLocker locker(&d->sinkMutex);
        d->sink = nullptr;
    }
    discardPending();
}

bool QPacketHandOver::isHandOverThread() const
{
    return d->receiver->thread() == QThread::currentThread();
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
        QMutexLocker locker(&shard.mutex);
        if (shard.packets.isEmpty())
            d->nonEmptyShards.fetch_or(quint64(1) << index);
        shard.packets.append(packet);
    }
    // Counted before the flag is read, and the round clears the flag before
    // it reads the count: one of the two sees the other.
    d->queuedBytes += packet.size();
    if (!d->wakeUpPending.load() && !d->wakeUpPending.exchange(true))
        d->wakeUp(d);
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
    quint64 goal;
    {
        QMutexLocker locker(&d->flushMutex);
        goal = ++d->flushesRequested;
    }
    // A round of its own, even if one is pending: that one may be queued
    // behind a long wait, and a spare round finds nothing and ends.
    d->wakeUpPending = true;
    d->wakeUp(d);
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

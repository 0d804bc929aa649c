// SPDX-License-Identifier: BSD-3-Clause
#include "qpackethandover.h"
#include "mutexlocker.h"
#include "packetchunk.h"
#include "qmessagepacketwriter.h"
#include "threadshard.h"

#include <QtCore/qalgorithms.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qcoreevent.h>
#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qiodevice.h>
#include <QtCore/qpointer.h>
#include <QtCore/qmutex.h>
#include <QtCore/qsemaphore.h>
#include <QtCore/qthread.h>
#include <QtCore/qtimer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

QT_BEGIN_NAMESPACE

namespace {
static_assert(threadShardCount <= 64, "one bit of nonEmptyShards per shard");

// Each record in a chunk: its offset, its size in bytes and its kind.
constexpr qsizetype recordHeaderSize = sizeof(quint64) + 2 * sizeof(qint32);
// A history's end while none is set: beyond every offset, so that a take
// never stops at it.
constexpr quint64 noGap = ~quint64(0);
// Where the take is held while no last packet holds it.
constexpr quint64 noEnd = std::numeric_limits<quint64>::max();
// How long what follows a last packet waits once the call that queued it
// has returned: a process that aborts right after that call (as Qt does
// after a fatal message's handler returns) sees nothing follow it, one that
// goes on sees everything, a moment later.
constexpr int lastReleaseGraceMs = 100;

enum class RecordKind : qint32 {
    Packet,
    // A MESSAGE packet that ends in its thread's fields, for a reader that
    // wants them.
    PacketWithThread,
    // The messages refused at this place, while the queue was full: how
    // many, then when the first of them was, in nanoseconds of the
    // monotonic clock. A run of them is one gap, told by one notice.
    Drops,
};
// A record of drops takes no room in the order, nor of the capacity: its
// offset is that of the packet queued next, which it precedes.
constexpr qsizetype dropsRecordSize = sizeof(quint64) + sizeof(qint64);
// Enough for a thread to write into one while the hand-over thread reads
// another; more would only hold memory of a thread that has stopped.
constexpr std::size_t sparesKept = 2;
constexpr int handOverGraceMs = 100;

void writeRecordHeader(char *out, quint64 offset, qsizetype size, RecordKind kind)
{
    const qint32 size32 = qint32(size);
    std::memcpy(out, &offset, sizeof offset);
    std::memcpy(out + sizeof offset, &size32, sizeof size32);
    std::memcpy(out + sizeof offset + sizeof size32, &kind, sizeof kind);
}

struct alignas(64) Shard
{
    Shard() { spares.reserve(sparesKept); }

    // Expects mutex to be held.
    char *roomFor(qsizetype bytes, ChunkPool *pool);

    QMutex mutex;
    // In the order written; the last one takes the next packet.
    std::vector<Chunk> chunks;
    std::vector<Chunk> spares;
    // The count of the record of drops that is this shard's last record,
    // if it is: drops that follow it, with no packet of this shard between,
    // join it. Every packet of the shard before it was queued before them,
    // every one after it after them, so it lies between both in the order.
    char *openDrops = nullptr;
    // Records of drops in chunks, for the hand-over thread to take along.
    int dropRecords = 0;
};

char *Shard::roomFor(qsizetype bytes, ChunkPool *pool)
{
    if (chunks.empty() || chunks.back().capacity - chunks.back().used < bytes) {
        if (bytes <= chunkCapacity && !spares.empty()) {
            chunks.push_back(std::move(spares.back()));
            spares.pop_back();
        } else {
            Chunk pooled = bytes <= chunkCapacity ? pool->take() : Chunk();
            if (pooled.bytes)
                chunks.push_back(std::move(pooled));
            else
                chunks.emplace_back(qMax(chunkCapacity, bytes));
        }
    }
    Chunk &chunk = chunks.back();
    char *out = chunk.bytes.get() + chunk.used;
    chunk.used += bytes;
    return out;
}

// A record as it lies in its chunk, with its place in the order of all
// records: the count of bytes queued before it, taken as it was written.
struct PacketInChunk
{
    quint64 offset;
    const char *bytes;
    qsizetype size;
    RecordKind kind;

    // The bytes of the order that it takes.
    quint64 orderSize() const { return kind == RecordKind::Drops ? 0 : quint64(size); }
    quint64 droppedCount() const
    {
        quint64 count;
        std::memcpy(&count, bytes, sizeof count);
        return count;
    }
    qint64 droppedSince() const
    {
        qint64 since;
        std::memcpy(&since, bytes + sizeof(quint64), sizeof since);
        return since;
    }
};

// What the hand-over thread has taken from one shard and not yet handed
// over, in order, in the chunks as they were written: a packet waits here
// while one queued before it is still on its way into another shard.
struct TakenPackets
{
    bool isEmpty() const { return chunks.empty(); }
    PacketInChunk head() const;
    // A chunk read to its end goes to emptied, as long as that holds no
    // more than its shard keeps.
    void dropHead(std::vector<Chunk> *emptied);

    std::deque<Chunk> chunks;
    // Where the first packet starts in the first chunk.
    qsizetype position = 0;
};

PacketInChunk TakenPackets::head() const
{
    const char *at = chunks.front().bytes.get() + position;
    PacketInChunk packet;
    qint32 size;
    std::memcpy(&packet.offset, at, sizeof packet.offset);
    std::memcpy(&size, at + sizeof packet.offset, sizeof size);
    std::memcpy(&packet.kind, at + sizeof packet.offset + sizeof size, sizeof packet.kind);
    packet.size = size;
    packet.bytes = at + recordHeaderSize;
    return packet;
}

void TakenPackets::dropHead(std::vector<Chunk> *emptied)
{
    position += recordHeaderSize + head().size;
    Chunk &first = chunks.front();
    if (position < first.used)
        return;
    position = 0;
    if (first.capacity == chunkCapacity && emptied->size() < sparesKept) {
        first.used = 0;
        emptied->push_back(std::move(first));
    }
    chunks.pop_front();
}

// The hand-over whose sink this thread is in: a message that the receiver
// logs meanwhile must not start another hand-over inside this one, and the
// owner destroyed from in there must not wait for the lock the round holds.
thread_local const QPacketHandOverState *handingOverOnThisThread = nullptr;

class Courier;
} // namespace

// Shared by the owner and the courier, so that a wake-up reaching the
// courier after the owner has gone still finds valid state, and nothing to
// hand over.
class QPacketHandOverState
{
public:
    QPacketHandOverState(QPacketHandOver::Sink sink, qint64 capacity, QPacketHandOver::Pacing pacing,
                         QPacketHandOver::History history)
        : capacity(capacity + qMax<qint64>(0, history.capacity)),
          history(std::move(history)),
          sink(std::move(sink)),
          pacing(std::move(pacing))
    {
        keepingHistory = this->history.capacity > 0;
    }

    enum Outcome { HandedOver, NothingPending, NoRoom };

    void wakeUp();
    void wakeUpOnce();
    void round();
    void resume();
    void resumeLater();
    Outcome handOver(QPacketHandOver::Pace pace);
    bool nobodyReads() const;
    void drain(const QDeadlineTimer &deadline);
    void handOverWithin(const QDeadlineTimer &deadline);
    void watch(QIODevice *device);
    void serveFlushes(quint64 served);
    template <typename Write>
    bool enqueue(qsizetype size, QPacketHandOver::Bound bound, Write write, RecordKind kind);
    void recordDrop(Shard &shard, int index);
    void releaseLast();
    void takeQueued();
    struct Taken
    {
        QList<QByteArray> packets;
        // A run of drops that the packets reached, and that is complete:
        // its notice follows them.
        quint64 dropped = 0;
        qint64 since = 0;
    };
    Taken takeInOrder(qint64 limit);
    int nextRecordAt(quint64 offset) const;
    quint64 discardTakenBefore(quint64 cut, quint64 queuedBefore);
    quint64 discardOldest(qint64 bytes);
    quint64 discardQueued();
    enum HistoryRoom { Kept, GivenWay, NotKept };
    HistoryRoom makeRoomInHistory(qsizetype size);
    void endHistoryIfReached(QList<QByteArray> *batch);
    void keepHistory();
    void endHistory();
    void letGo();
    qint64 pendingBytes() const;
    bool anythingPending() const;

    // Set once, before any packet is queued.
    Courier *courier = nullptr;
    const qint64 capacity;
    const QPacketHandOver::History history;
    // Before everything that holds chunks, which go back to it as they go.
    ChunkPool pool;

    Shard shards[threadShardCount];
    // What every making thread reads or writes, each on a cache line of its
    // own: a line that one thread writes is taken from every other thread
    // that reads something else on it.
    // A bit per shard that may hold packets: a round visits only those.
    alignas(64) std::atomic<quint64> nonEmptyShards{0};
    // Bytes ever queued, and ever handed over or discarded. A packet's
    // offset is the first count before it is added: log calls that the
    // program orders get offsets in that order.
    alignas(64) std::atomic<quint64> queuedBytes{0};
    alignas(64) std::atomic<quint64> releasedBytes{0};
    alignas(64) std::atomic<bool> wakeUpPending{false};
    // Set as a record of drops is made, cleared as the shards are taken:
    // the record takes no room that pendingBytes() would show.
    alignas(64) std::atomic<bool> dropsWaiting{false};
    // Read by every making thread, written as readers come and go: while
    // it is set the oldest packets give way to the newest, and none is
    // dropped.
    alignas(64) std::atomic<bool> keepingHistory{false};
    // Set while a making thread lets the oldest packets give way.
    alignas(64) std::atomic<bool> makingRoom{false};
    // Where the history that a reader came for ends: the offset that the
    // first packet queued after it got. Set under historyMutex.
    alignas(64) std::atomic<quint64> historyEnd{noGap};
    // Taken after sinkMutex where both are held. Kept with historyEnd: how
    // many packets gave way while the history was kept, and when the
    // reader came.
    QMutex historyMutex;
    quint64 overwritten = 0;
    qint64 readerSince = 0;
    // Set as a history begins; the round that sees it starts to count the
    // packets of that history that it hands over.
    std::atomic<bool> historyBegun{false};
    // The end of the latest last packet while a call that queued one is in
    // progress, or a moment after: no take goes past it. What is queued
    // meanwhile waits behind it, as any packet waits for room.
    alignas(64) std::atomic<quint64> lastEnd{noEnd};
    // Under lastMutex: the calls that queued a last packet and have not
    // returned.
    QMutex lastMutex;
    int lastsInProgress = 0;

    // Held while packets are taken and while the sink runs, so that the
    // owner cannot go mid-batch.
    QMutex sinkMutex;
    QPacketHandOver::Sink sink;
    QPacketHandOver::Pacing pacing;
    TakenPackets takenFrom[threadShardCount];
    quint64 nonEmptyTaken = 0;
    // The chunks of the shard being taken, and those read to their end,
    // which go back to their shard when it is next taken: one visit of its
    // lock each round.
    std::vector<Chunk> takenChunks;
    std::vector<Chunk> readChunks[threadShardCount];
    // The offset of the packet to hand over next.
    quint64 nextOffset = 0;
    // Drops that a take has reached, told once the next packet is there,
    // so that a run of them that spans takes is told once.
    quint64 runDropped = 0;
    qint64 runSince = 0;
    // Records of drops taken from the shards and not yet read: while there
    // are any, the next record is looked for in every shard, since one of
    // drops goes before the packet of the same offset.
    int dropRecordsTaken = 0;
    // Packets handed over since the history began.
    quint64 historyHanded = 0;

    // Rounds count the waits they have served: a round that read the count
    // before taking the queue has handed over whatever was queued before it.
    // Standard types: ThreadSanitizer sees a wait on them release the
    // mutex, which it cannot inside Qt's QWaitCondition.
    std::mutex flushMutex;
    std::condition_variable flushed;
    std::atomic<quint64> flushesRequested{0};
    std::atomic<quint64> flushesDone{0};
    // When the latest wait ends, in milliseconds of the monotonic clock.
    std::atomic<qint64> flushDeadline{0};

    // Hand-over thread only: a round found no room and waits to be resumed
    // by the device watched.
    bool waitingForRoom = false;
    // Hand-over thread only: the owner was destroyed by what the sink
    // called, while the round held sinkMutex.
    bool ownerGone = false;
    QPointer<QIODevice> watched;
    // Set once, with courier.
    QWeakPointer<QPacketHandOverState> self;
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

    // Runs work in the courier's thread, after what was posted before.
    void post(const std::function<void()> &work)
    {
        annotateHandOverFrom(&eventHandOver);
        QMetaObject::invokeMethod(this, work, Qt::QueuedConnection);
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

void QPacketHandOverState::wakeUpOnce()
{
    if (!wakeUpPending.load() && !wakeUpPending.exchange(true))
        wakeUp();
}

void QPacketHandOverState::round()
{
    // While rounds find packets, the next one is posted at once and the
    // making threads post nothing; the batches grow with the load.
    waitingForRoom = false;
    switch (handOver(QPacketHandOver::Paced)) {
    case HandedOver:
        wakeUp();
        return;
    case NoRoom:
        // The wake-up stays pending, so that making threads post none: the
        // device's next report of bytes written resumes.
        waitingForRoom = true;
        return;
    case NothingPending:
        break;
    }
    wakeUpPending = false;
    // A packet queued, or a first one dropped, after the last take but
    // before the flag was cleared saw a wake-up pending and posted none.
    if (anythingPending() && !wakeUpPending.exchange(true))
        wakeUp();
}

void QPacketHandOverState::resume()
{
    if (waitingForRoom)
        round();
}

void QPacketHandOverState::resumeLater()
{
    // A spare round finds the same as the one it may meet, and ends.
    wakeUpPending = true;
    wakeUp();
}

QPacketHandOverState::Outcome QPacketHandOverState::handOver(QPacketHandOver::Pace pace)
{
    if (handingOverOnThisThread)
        return NothingPending;
    MutexLocker sinkLocker(&sinkMutex);
    const quint64 served = flushesRequested;
    // A wait for the last words takes everything, whatever the connection
    // holds already.
    const bool flushing = served > flushesDone;
    if (nobodyReads()) {
        // A wait ends at once: nothing it waits for can be sent now.
        if (flushing)
            serveFlushes(served);
        return anythingPending() ? NoRoom : NothingPending;
    }
    qint64 room = -1;
    if (pace == QPacketHandOver::Paced && !flushing && sink && pacing.room) {
        room = pacing.room();
        watch(pacing.device ? pacing.device() : nullptr);
    }
    if (room == 0 && pendingBytes() > 0)
        return NoRoom;
    if (historyBegun.exchange(false))
        historyHanded = 0;
    takeQueued();
    bool any = false;
    // A take stops after a run of drops, and where a history ends, so that
    // the notice follows the last packet before. Without a limit what was
    // taken goes on after it, in the same call: a wait for the last words
    // has it all handed over, a fatal message last.
    for (;;) {
        Taken taken = takeInOrder(room);
        historyHanded += quint64(taken.packets.size());
        // The drops before a history's end are told before it; nothing
        // follows a last packet that still holds the take, not even a
        // notice.
        const bool atEnd = taken.dropped == 0 && historyEnd.load() <= nextOffset
                && nextOffset < lastEnd.load();
        if (atEnd)
            endHistoryIfReached(&taken.packets);
        const bool handed = !taken.packets.isEmpty() || taken.dropped > 0;
        if (handed && sink) {
            handingOverOnThisThread = this;
            sink(taken.packets, taken.dropped, taken.since);
            handingOverOnThisThread = nullptr;
        }
        any = any || handed;
        // A paced round takes one batch: the room it asked for is spent.
        if (!(taken.dropped > 0 || atEnd) || ownerGone || (room >= 0 && handed))
            break;
    }
    if (served > flushesDone && !ownerGone)
        serveFlushes(served);
    if (ownerGone) {
        letGo();
        return NothingPending;
    }
    return any ? HandedOver : NothingPending;
}

// Expects sinkMutex to be held.
bool QPacketHandOverState::nobodyReads() const
{
    return sink && pacing.reading && !pacing.reading();
}

// Expects sinkMutex to be held.
void QPacketHandOverState::drain(const QDeadlineTimer &deadline)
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
        MutexLocker sinkLocker(&sinkMutex);
        if (nobodyReads())
            break;
        if (outcome == NoRoom)
            drain(deadline);
    }
    MutexLocker sinkLocker(&sinkMutex);
    const quint64 lost = discardQueued();
    if (lost > 0 && sink && !nobodyReads()) {
        // After everything that left: its time is now.
        handingOverOnThisThread = this;
        sink({}, lost, QDeadlineTimer::current().deadlineNSecs());
        handingOverOnThisThread = nullptr;
        if (ownerGone)
            letGo();
    }
}

// Expects sinkMutex to be held. What the owner's destructor would have done,
// had the round not held the lock: nothing more reaches the sink, and no
// waiter waits for a hand-over that will not come.
void QPacketHandOverState::letGo()
{
    sink = nullptr;
    pacing = {};
    discardQueued();
    {
        const std::lock_guard<std::mutex> locker(flushMutex);
        flushesDone = flushesRequested.load();
    }
    flushed.notify_all();
}

// Expects sinkMutex to be held.
void QPacketHandOverState::watch(QIODevice *device)
{
    if (!device || device == watched)
        return;
    watched = device;
    // The courier is the context: the connections end with it, and it ends
    // only on this thread, never while the device is reporting. The state
    // is shared, so that they never outlive what they use.
    const QSharedPointer<QPacketHandOverState> state = self.toStrongRef();
    QObject::connect(device, &QIODevice::bytesWritten, courier, [state] { state->resume(); });
    // Posted: the device is half destroyed when it says so.
    QObject::connect(device, &QObject::destroyed, courier, [state] { state->resumeLater(); });
}

// Expects sinkMutex to be held.
void QPacketHandOverState::serveFlushes(quint64 served)
{
    QDeadlineTimer deadline;
    deadline.setDeadline(flushDeadline);
    drain(deadline);
    // Only a round that serves a wait wakes anyone; under the mutex, so that
    // a waiter between its test and its wait cannot miss the wake-up.
    {
        const std::lock_guard<std::mutex> locker(flushMutex);
        flushesDone = served;
    }
    flushed.notify_all();
}

template <typename Write>
bool QPacketHandOverState::enqueue(qsizetype size, QPacketHandOver::Bound bound, Write write,
                                   RecordKind kind)
{
    const int index = threadShard();
    Shard &shard = shards[index];
    if (bound == QPacketHandOver::Bounded && Q_UNLIKELY(keepingHistory.load())) {
        switch (makeRoomInHistory(size)) {
        case Kept:
            bound = QPacketHandOver::Unbounded;
            break;
        case GivenWay:
            return false;
        case NotKept:
            break;
        }
    }
    // Checked before, counted after: threads racing here may go past the
    // capacity by a packet each, never further.
    if ((bound == QPacketHandOver::Bounded && pendingBytes() + size > capacity)
        || Q_UNLIKELY(size > std::numeric_limits<qint32>::max())) {
        recordDrop(shard, index);
        return false;
    }
    {
        MutexLocker locker(&shard.mutex);
        if (shard.chunks.empty())
            nonEmptyShards.fetch_or(quint64(1) << index);
        char *out = shard.roomFor(recordHeaderSize + size, &pool);
        // Counted before the flag is read, and the round clears the flag
        // before it reads the count: one of the two sees the other.
        const quint64 offset = queuedBytes.fetch_add(quint64(size));
        shard.openDrops = nullptr;
        if (bound == QPacketHandOver::Last) {
            // Packets that other threads queue meanwhile get offsets past
            // it, and wait behind it until it is released.
            MutexLocker lastLocker(&lastMutex);
            const quint64 end = offset + quint64(size);
            const quint64 held = lastEnd.load();
            lastEnd = held == noEnd ? end : qMax(held, end);
            ++lastsInProgress;
        }
        writeRecordHeader(out, offset, size, kind);
        write(out + recordHeaderSize);
    }
    wakeUpOnce();
    return true;
}

// A refused packet leaves its place in the order: the take tells the run
// of drops there, between the packets queued before and after it.
void QPacketHandOverState::recordDrop(Shard &shard, int index)
{
    {
        MutexLocker locker(&shard.mutex);
        if (char *count = shard.openDrops) {
            quint64 dropped;
            std::memcpy(&dropped, count, sizeof dropped);
            ++dropped;
            std::memcpy(count, &dropped, sizeof dropped);
            return;
        }
        if (shard.chunks.empty())
            nonEmptyShards.fetch_or(quint64(1) << index);
        char *out = shard.roomFor(recordHeaderSize + dropsRecordSize, &pool);
        // A packet that got this offset was queued after this was read.
        const quint64 offset = queuedBytes.load();
        // Read after the offset: every packet before the gap was logged
        // before the time that the notice carries.
        const qint64 since = QDeadlineTimer::current().deadlineNSecs();
        const quint64 one = 1;
        writeRecordHeader(out, offset, dropsRecordSize, RecordKind::Drops);
        std::memcpy(out + recordHeaderSize, &one, sizeof one);
        std::memcpy(out + recordHeaderSize + sizeof one, &since, sizeof since);
        shard.openDrops = out + recordHeaderSize;
        ++shard.dropRecords;
    }
    // The first drop may come while nothing else is queued, and its notice
    // must not wait for a next packet. Set before the wake-up flag is read,
    // and the round clears that flag before it reads this: one of the two
    // sees the other.
    dropsWaiting = true;
    wakeUpOnce();
}

void QPacketHandOverState::releaseLast()
{
    {
        MutexLocker locker(&lastMutex);
        if (lastsInProgress == 0 || --lastsInProgress > 0)
            return;
    }
    const QSharedPointer<QPacketHandOverState> state = self.toStrongRef();
    courier->post([state] {
        QTimer::singleShot(lastReleaseGraceMs, state->courier, [state] {
            {
                MutexLocker locker(&state->lastMutex);
                // Another call queued a last packet meanwhile.
                if (state->lastsInProgress > 0)
                    return;
                state->lastEnd = noEnd;
            }
            state->resumeLater();
        });
    });
}

// Expects sinkMutex to be held.
void QPacketHandOverState::takeQueued()
{
    dropsWaiting = false;
    for (quint64 mask = nonEmptyShards.exchange(0); mask; mask &= mask - 1) {
        const int index = qCountTrailingZeroBits(mask);
        Shard &shard = shards[index];
        std::vector<Chunk> &read = readChunks[index];
        {
            MutexLocker locker(&shard.mutex);
            takenChunks.swap(shard.chunks);
            // Drops that follow what is taken make a record of their own.
            shard.openDrops = nullptr;
            dropRecordsTaken += shard.dropRecords;
            shard.dropRecords = 0;
            while (!read.empty() && shard.spares.size() < sparesKept) {
                shard.spares.push_back(std::move(read.back()));
                read.pop_back();
            }
        }
        // What the shard did not take back: outside its lock.
        read.clear();
        TakenPackets &into = takenFrom[index];
        for (Chunk &chunk : takenChunks)
            into.chunks.push_back(std::move(chunk));
        takenChunks.clear();
        if (!into.isEmpty())
            nonEmptyTaken |= quint64(1) << index;
    }
}

// Expects sinkMutex to be held. Takes packets in the order of their
// offsets, up to the first one that has not arrived yet, or once limit
// bytes are taken if limit is not negative, or where a run of drops ends:
// its notice goes between the packets before and after it. The arrays are
// made here, so that the connector may keep them and free them on this
// thread, and only for what goes now.
QPacketHandOverState::Taken QPacketHandOverState::takeInOrder(qint64 limit)
{
    Taken taken;
    const quint64 start = nextOffset;
    const quint64 stop = qMin(historyEnd.load(), lastEnd.load());
    qint64 bytes = 0;
    bool packetAfterDrops = false;
    // Decided as the packets go, whatever the reader wanted when they came.
    const qsizetype threadFields = pacing.threadWanted && pacing.threadWanted()
            ? 0
            : QMessagePacketWriter::threadFieldsSize;
    int index = -1;
    while (nextOffset < stop) {
        // The next record is most often in the shard that gave the last.
        if (index < 0 || takenFrom[index].isEmpty() || takenFrom[index].head().offset != nextOffset
            || dropRecordsTaken > 0) {
            index = nextRecordAt(nextOffset);
            if (index < 0)
                break;
        }
        TakenPackets &from = takenFrom[index];
        const PacketInChunk record = from.head();
        if (record.kind == RecordKind::Drops) {
            --dropRecordsTaken;
            if (runDropped == 0)
                runSince = record.droppedSince();
            runDropped += record.droppedCount();
        } else if (runDropped > 0) {
            packetAfterDrops = true;
            break;
        } else if (limit >= 0 && bytes >= limit) {
            break;
        } else {
            const qsizetype size = record.kind == RecordKind::PacketWithThread
                    ? record.size - threadFields
                    : record.size;
            bytes += size;
            taken.packets.append(QByteArray(record.bytes, size));
        }
        nextOffset += record.orderSize();
        from.dropHead(&readChunks[index]);
        if (from.isEmpty())
            nonEmptyTaken &= ~(quint64(1) << index);
    }
    releasedBytes += nextOffset - start;
    // A run is told once a packet follows it, or where the take stops, or
    // when nothing is on its way into a shard that could still join it.
    if (runDropped > 0
        && (packetAfterDrops || nextOffset >= stop || nextOffset == queuedBytes.load())) {
        taken.dropped = runDropped;
        taken.since = runSince;
        runDropped = 0;
    }
    return taken;
}

// Expects sinkMutex to be held. The shard whose next record has the offset,
// one of drops first: -1 if none has arrived yet.
int QPacketHandOverState::nextRecordAt(quint64 offset) const
{
    int found = -1;
    for (quint64 mask = nonEmptyTaken; mask; mask &= mask - 1) {
        const int candidate = qCountTrailingZeroBits(mask);
        const PacketInChunk head = takenFrom[candidate].head();
        if (head.offset != offset)
            continue;
        if (head.kind == RecordKind::Drops || dropRecordsTaken == 0)
            return candidate;
        found = candidate;
    }
    return found;
}

// Expects sinkMutex to be held, and every packet below queuedBefore taken.
// Discards those below cut, each thread's packets walked on their own, as
// they lie, and returns how many it discarded.
quint64 QPacketHandOverState::discardTakenBefore(quint64 cut, quint64 queuedBefore)
{
    // The run of drops reached lies below any cut.
    quint64 count = runDropped;
    runDropped = 0;
    // The offsets have no hole below queuedBefore: the next packet is the
    // first one left, or the first queued after.
    quint64 next = queuedBefore;
    for (quint64 mask = nonEmptyTaken; mask; mask &= mask - 1) {
        const int index = qCountTrailingZeroBits(mask);
        TakenPackets &from = takenFrom[index];
        // Drops at the cut precede the packet there.
        while (!from.isEmpty()
               && (from.head().offset < cut
                   || (from.head().offset == cut && from.head().kind == RecordKind::Drops))) {
            const PacketInChunk record = from.head();
            if (record.kind == RecordKind::Drops) {
                --dropRecordsTaken;
                count += record.droppedCount();
            } else {
                ++count;
            }
            from.dropHead(&readChunks[index]);
        }
        if (from.isEmpty())
            nonEmptyTaken &= ~(quint64(1) << index);
        else
            next = qMin(next, from.head().offset);
    }
    releasedBytes += next - nextOffset;
    nextOffset = next;
    return count;
}

// Expects sinkMutex to be held. Discards the oldest packets, at least bytes
// of them as far as they have arrived, and returns how many: no packet is
// looked for among the threads', as a take in order must.
quint64 QPacketHandOverState::discardOldest(qint64 bytes)
{
    // Every packet below this count is in its shard once taken.
    const quint64 queuedBefore = queuedBytes;
    takeQueued();
    return discardTakenBefore(qMin(nextOffset + quint64(bytes), queuedBefore), queuedBefore);
}

// Expects sinkMutex to be held. Returns how many packets were discarded
// or dropped.
quint64 QPacketHandOverState::discardQueued()
{
    // Every packet with an offset below this count is in its shard once
    // the shard's lock has been taken: a making thread marks its shard,
    // takes the offset and appends under that lock. Those go; one still on
    // its way into its shard was queued after this, and stays.
    const quint64 queuedBefore = queuedBytes;
    takeQueued();
    return discardTakenBefore(queuedBefore, queuedBefore);
}

// From a making thread while the history is kept: the oldest packets give
// way until this one fits, and a few more, so that the threads that follow
// find room without this lock. Whether the packet is kept, gave way itself
// (it is larger than the whole history), or meets the capacity instead.
QPacketHandOverState::HistoryRoom QPacketHandOverState::makeRoomInHistory(qsizetype size)
{
    // Read once: every thread's packet moves the count it is made of.
    const qint64 after = pendingBytes() + size;
    if (after <= history.capacity)
        return Kept;
    if (size > history.capacity) {
        MutexLocker historyLocker(&historyMutex);
        if (!keepingHistory.load())
            return NotKept;
        ++overwritten;
        return GivenWay;
    }
    // Packets are taken under the sink's lock, which a message logged from
    // inside the sink finds held by its own thread.
    if (handingOverOnThisThread == this)
        return NotKept;
    // One thread makes room at a time. The others go on meanwhile, without
    // touching the lock, up to a quarter of the history more; past that
    // they wait for the room, rather than the history growing with the
    // number of threads that flood it.
    const bool farOver = after > history.capacity + history.capacity / 4;
    if (!farOver && makingRoom.load())
        return Kept;
    MutexTryLocker sinkLocker(&sinkMutex, farOver ? MutexTryLocker::Wait : MutexTryLocker::DoNotWait);
    if (!sinkLocker.isLocked())
        return Kept;
    makingRoom = true;
    {
        MutexLocker historyLocker(&historyMutex);
        // An eighth more than this packet needs: the threads that follow
        // find room for a while without coming here.
        const qint64 excess =
                pendingBytes() + size - (history.capacity - history.capacity / 8);
        // Packets dropped for a reader that went are among the oldest, and
        // as lost.
        if (keepingHistory.load() && excess > 0)
            overwritten += discardOldest(excess);
    }
    makingRoom = false;
    return Kept;
}

void QPacketHandOverState::keepHistory()
{
    if (history.capacity <= 0)
        return;
    MutexLocker locker(&historyMutex);
    if (keepingHistory.load())
        return;
    // A history that its reader did not see to its end is part of the
    // next one, and counted with it.
    historyEnd = noGap;
    historyBegun = true;
    keepingHistory = true;
}

void QPacketHandOverState::endHistory()
{
    {
        MutexLocker locker(&historyMutex);
        if (!keepingHistory.load())
            return;
        keepingHistory = false;
        // Every packet below this count is kept; one still on its way gets
        // an offset past it, and goes after the end.
        historyEnd = queuedBytes.load();
        readerSince = QDeadlineTimer::current().deadlineNSecs();
    }
    // The end must not wait for a next packet, nor for a round that
    // found nobody reading to be resumed.
    resumeLater();
}

// Expects sinkMutex to be held, and the packets of the history handed over:
// the packet that ends it follows them.
void QPacketHandOverState::endHistoryIfReached(QList<QByteArray> *batch)
{
    quint64 gaveWay;
    qint64 since;
    {
        MutexLocker locker(&historyMutex);
        // Kept again meanwhile: its reader went before it was told.
        if (historyEnd.load() > nextOffset)
            return;
        historyEnd = noGap;
        gaveWay = overwritten;
        overwritten = 0;
        since = readerSince;
    }
    if (history.end)
        batch->append(history.end(historyHanded, gaveWay, since));
    historyHanded = 0;
}

qint64 QPacketHandOverState::pendingBytes() const
{
    // Released first: it never passes what was queued by then.
    const quint64 released = releasedBytes;
    return qint64(queuedBytes - released);
}

bool QPacketHandOverState::anythingPending() const
{
    const quint64 released = releasedBytes;
    // Held behind a last packet that has gone: nothing goes until it is
    // released, which starts a round of its own.
    if (released >= lastEnd.load())
        return false;
    return queuedBytes.load() > released || dropsWaiting.load() || historyEnd.load() != noGap;
}

QPacketHandOver::QPacketHandOver(QObject *receiver, Sink sink, qint64 capacity, Pacing pacing,
                                 History history)
    : d(QSharedPointer<QPacketHandOverState>::create(std::move(sink), capacity, std::move(pacing),
                                                     std::move(history)))
{
    d->self = d;
    // The history's memory is taken at once and kept, as the queue's is
    // once a reader comes: chunks that give way go back to it rather than
    // from one thread's heap to another's.
    if (d->history.capacity > 0)
        d->pool.reserve(d->history.capacity + d->history.capacity / 4);
    d->courier = new Courier(d);
    d->courier->moveToThread(receiver->thread());
}

QPacketHandOver::~QPacketHandOver()
{
    if (handingOverOnThisThread == d.data()) {
        // Destroyed by what the sink called, on this thread: the round
        // holds the lock, and lets go of the rest once the sink returns.
        d->ownerGone = true;
    } else {
        MutexLocker locker(&d->sinkMutex);
        d->sink = nullptr;
        d->pacing = {};
        d->discardQueued();
    }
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
    return d->enqueue(packet.size(), bound, [&packet](char *out) {
        std::memcpy(out, packet.constData(), size_t(packet.size()));
    }, RecordKind::Packet);
}

bool QPacketHandOver::enqueue(const QMessagePacketWriter &packet, Bound bound)
{
    return d->enqueue(packet.size(), bound, [&packet](char *out) { packet.write(out); },
                      packet.hasThread() ? RecordKind::PacketWithThread : RecordKind::Packet);
}

void QPacketHandOver::handOverPending(Pace pace)
{
    // The sink may destroy this object: only the state is used after it.
    const QSharedPointer<QPacketHandOverState> state = d;
    if (state->handOver(pace) == QPacketHandOverState::NoRoom)
        state->waitingForRoom = true;
    else if (state->waitingForRoom)
        state->round(); // leaves the wake-up flag as rounds expect it
}

void QPacketHandOver::releaseLast()
{
    d->releaseLast();
}

void QPacketHandOver::reserveMemory()
{
    d->pool.reserve(d->capacity);
}

void QPacketHandOver::resume()
{
    if (isHandOverThread())
        d->resume();
    else
        d->resumeLater();
}

std::function<void()> QPacketHandOver::readerArrived() const
{
    // The courier holds the state until its thread has deleted it, after
    // anything that thread was doing.
    const QWeakPointer<QPacketHandOverState> state = d;
    return [state] {
        if (const QSharedPointer<QPacketHandOverState> alive = state.toStrongRef()) {
            alive->endHistory();
            alive->resume();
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
    d->courier->post([state, deadline, done] {
        state->handOverWithin(deadline);
        done->release();
    });
    // Time for the last batch to leave after the deadline.
    done->tryAcquire(1, int(deadline.remainingTime()) + handOverGraceMs);
}

bool QPacketHandOver::isHandOverThreadRunning() const
{
    // Its object is gone, too, at the process's exit after QCoreApplication
    // has stopped it.
    const QThread *handOverThread = d->courier->thread();
    return handOverThread && handOverThread->isRunning();
}

bool QPacketHandOver::waitUntilHandedOver(int timeoutMs)
{
    // Nothing would serve the wait.
    if (!isHandOverThreadRunning())
        return false;
    const QDeadlineTimer deadline(timeoutMs);
    d->flushDeadline = deadline.deadline();
    const quint64 goal = ++d->flushesRequested;
    if (isHandOverThread()) {
        // The sink may destroy this object.
        const QSharedPointer<QPacketHandOverState> state = d;
        state->handOver(Everything);
        return state->flushesDone >= goal;
    }
    // A round of its own, even if one is pending: that one may be queued
    // behind a long wait, and a spare round finds nothing and ends.
    d->wakeUpPending = true;
    d->wakeUp();
    std::unique_lock<std::mutex> locker(d->flushMutex);
    while (d->flushesDone < goal && !deadline.hasExpired())
        d->flushed.wait_for(locker, std::chrono::nanoseconds(deadline.remainingTimeNSecs()));
    return d->flushesDone >= goal;
}

bool QPacketHandOver::hasPending() const
{
    return d->anythingPending();
}

void QPacketHandOver::discardPending()
{
    MutexLocker locker(&d->sinkMutex);
    d->discardQueued();
}

void QPacketHandOver::keepHistory()
{
    d->keepHistory();
}

void QPacketHandOver::endHistory()
{
    d->endHistory();
}

QT_END_NAMESPACE

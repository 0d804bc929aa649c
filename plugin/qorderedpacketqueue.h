// SPDX-License-Identifier: BSD-3-Clause
#ifndef QORDEREDPACKETQUEUE_H
#define QORDEREDPACKETQUEUE_H

#include "mutexlocker.h"
#include "packetchunk.h"
#include "threadshard.h"

#include <QtCore/qglobal.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

QT_BEGIN_NAMESPACE

class QSinkHeld;

// Packets from many making threads, each written into its thread's shard,
// taken by one consumer in the order of their offsets: the count of bytes
// queued before each, taken as it was written, so that log calls that the
// program orders get offsets in that order. A packet that is refused leaves
// a record of drops at its place instead, which takes no room in the order:
// its offset is that of the packet queued next, which it precedes. The
// queue keeps no bound and tells no notice; what it holds is told by the
// counts of bytes queued and released.
class QOrderedPacketQueue
{
public:
    enum class Kind : qint32 {
        Packet,
        // A MESSAGE packet that ends in its thread's fields, for a reader
        // that wants them.
        PacketWithThread,
        // The messages refused at this place: how many, then when the first
        // of them was, in nanoseconds of the monotonic clock.
        Drops,
    };
    // A record as it lies in its chunk, with its place in the order.
    struct Record
    {
        quint64 offset;
        const char *bytes;
        qsizetype size;
        Kind kind;

        // The bytes of the order that it takes.
        quint64 orderSize() const { return kind == Kind::Drops ? 0 : quint64(size); }
        quint64 droppedCount() const;
        qint64 droppedSince() const;
    };
    static constexpr qsizetype largestPacket = std::numeric_limits<qint32>::max();

    QOrderedPacketQueue();

    // From any thread: write(out) writes size bytes, of at most
    // largestPacket; placed(offset) runs once the packet has its offset,
    // before any consumer can see it. Returns the offset.
    template <typename Write, typename Placed>
    quint64 append(qsizetype size, Kind kind, Write write, Placed placed);
    // From any thread: a packet refused here. Drops that follow the
    // thread's last record of drops, with no packet of its thread between,
    // join it; whether this made a record of its own, which no consumer has
    // seen yet.
    bool appendDrop();

    quint64 queued() const { return queuedBytes.load(); }
    quint64 released() const { return releasedBytes.load(); }
    // The bytes queued and not yet released.
    qint64 pendingBytes() const
    {
        const quint64 released = releasedBytes; // [pending:released]
        return qint64(queuedBytes - released); // [pending:queued]
    }
    // Whether a record of drops was made since the last collect(): it takes
    // no room that pendingBytes() would show.
    bool dropsArrived() const { return dropsWaiting.load(); }
    // Makes memory for that many bytes of packets resident now, and keeps it.
    void reserve(qsizetype bytes) { pool.reserve(bytes); }

    // The consumer's side. What every shard holds now comes to the consumer:
    // every packet whose offset is below a count of queued() read before
    // this is among what it has then.
    void collect(const QSinkHeld &);
    // The record at nextOffset(), if it has been collected and lies below
    // stop; one of drops before the packet of the same offset.
    bool next(const QSinkHeld &, quint64 stop, Record *record);
    // The record that next() gave goes; the order moves past it.
    void consume(const QSinkHeld &);
    // What was consumed stops counting as pending: once a take is over, so
    // that the making threads' count is written once a take.
    void release(const QSinkHeld &);
    // The chunks that consume() read to their end go back to the making
    // threads: until then, what was consumed from them stays as it was, for
    // the consumer to read where it lies.
    void recycle(const QSinkHeld &);
    quint64 nextOffset(const QSinkHeld &) const { return takenUpTo; }
    // Discards what was collected below cut, each thread's records walked on
    // their own, as they lie, and releases it. Expects every packet below
    // queuedBefore collected. Returns the messages discarded, packets and
    // the counts of records of drops.
    quint64 discardBelow(const QSinkHeld &held, quint64 cut, quint64 queuedBefore);
    // Collects, then discards at least bytes of the oldest packets, as far
    // as they have arrived: no packet is looked for among the threads', as
    // a take in order must.
    quint64 discardOldest(const QSinkHeld &held, qint64 bytes);
    // Collects, then discards everything queued before.
    quint64 discardAll(const QSinkHeld &held);

private:
    Q_DISABLE_COPY(QOrderedPacketQueue)

    struct alignas(64) Shard
    {
        Shard();
        // Expects mutex to be held.
        char *roomFor(qsizetype bytes, ChunkPool *pool);

        QMutex mutex;
        // In the order written; the last one takes the next packet.
        std::vector<Chunk> chunks;
        std::vector<Chunk> spares;
        // The count of the record of drops that is this shard's last
        // record, if it is: drops that follow it, with no packet of this
        // shard between, join it. Every packet of the shard before it was
        // queued before them, every one after it after them, so it lies
        // between both in the order.
        char *openDrops = nullptr;
        // Records of drops in chunks, for the consumer to take along.
        int dropRecords = 0;
    };
    // What the consumer has collected from one shard and not yet consumed,
    // in order, in the chunks as they were written: a packet waits here
    // while one queued before it is still on its way into another shard.
    struct Collected
    {
        bool isEmpty() const { return chunks.empty(); }
        Record head() const;
        // A chunk read to its end goes to emptied, as long as that holds no
        // more than its shard keeps.
        void dropHead(std::vector<Chunk> *emptied);
        // Moves past the head record; true if that was the last of the first
        // chunk, which takeFirst() then takes.
        bool passHead();
        Chunk takeFirst();

        std::deque<Chunk> chunks;
        // Where the first record starts in the first chunk.
        qsizetype position = 0;
    };

    // Each record in a chunk: its offset, its size in bytes and its kind.
    static constexpr qsizetype recordHeaderSize = sizeof(quint64) + 2 * sizeof(qint32);
    static void writeRecordHeader(char *out, quint64 offset, qsizetype size, Kind kind);
    int nextRecordAt(quint64 offset) const;

    // Before everything that holds chunks, which go back to it as they go.
    ChunkPool pool;
    Shard shards[threadShardCount];
    // What every making thread reads or writes, each on a cache line of its
    // own: a line that one thread writes is taken from every other thread
    // that reads something else on it.
    // A bit per shard that may hold records: a collect visits only those.
    alignas(64) std::atomic<quint64> nonEmptyShards{0};
    // Bytes ever queued, and ever consumed or discarded and released.
    alignas(64) std::atomic<quint64> queuedBytes{0};
    alignas(64) std::atomic<quint64> releasedBytes{0};
    // Set as a record of drops is made, cleared as the shards are collected.
    alignas(64) std::atomic<bool> dropsWaiting{false};

    // The consumer's, under the sink's lock.
    Collected collected[threadShardCount];
    quint64 nonEmptyCollected = 0;
    // The chunks of the shard being collected, and those read to their end,
    // which go back to their shard when it is next collected: one visit of
    // its lock each round.
    std::vector<Chunk> collecting;
    std::vector<Chunk> readChunks[threadShardCount];
    // Read to their end by consume(), with their shard, until recycle().
    struct Consumed
    {
        int shard;
        Chunk chunk;
    };
    std::vector<Consumed> consumedChunks;
    // The offset of the record to consume next.
    quint64 takenUpTo = 0;
    // Records of drops collected and not yet consumed: while there are any,
    // the next record is looked for in every shard, since one of drops goes
    // before the packet of the same offset.
    int dropRecordsCollected = 0;
    // The shard whose head next() gave, and the next record is most often
    // in, within one take; -1 for none.
    int cursor = -1;
};

template <typename Write, typename Placed>
quint64 QOrderedPacketQueue::append(qsizetype size, Kind kind, Write write, Placed placed)
{
    const int index = threadShard();
    Shard &shard = shards[index];
    MutexLocker locker(&shard.mutex);
    if (shard.chunks.empty())
        nonEmptyShards.fetch_or(quint64(1) << index); // [append:mark]
    char *out = shard.roomFor(recordHeaderSize + size, &pool);
    // Under the shard's lock, after the mark: a collect that comes once
    // this count is read takes the packet along.
    const quint64 offset = queuedBytes.fetch_add(quint64(size)); // [append:count]
    shard.openDrops = nullptr;
    placed(offset);
    writeRecordHeader(out, offset, size, kind);
    write(out + recordHeaderSize);
    return offset;
}

QT_END_NAMESPACE

#endif // QORDEREDPACKETQUEUE_H

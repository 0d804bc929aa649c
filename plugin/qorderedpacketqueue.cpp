// SPDX-License-Identifier: BSD-3-Clause
#include "qorderedpacketqueue.h"
#include "qlentpackets.h"
#include "qsinklock.h"

#include <QtCore/qalgorithms.h>
#include <QtCore/qdeadlinetimer.h>

QT_BEGIN_NAMESPACE

// The orderings that the queue relies on, each labelled where it is:
//
// [append:mark] then [append:count], under the shard's lock / [discard:queued]
// then [collect:marks], then the shard's lock: a thread marks its shard, then
// takes its offset and writes its packet under that lock, so every packet
// with an offset below a count read before a collect is in a shard that the
// collect visits, once it has the shard's lock. A discard relies on it; a
// packet still on its way was queued after that count, and stays.
//
// [drop:record] then [drop:waiting] / [collect:waiting] then [collect:marks]:
// a collect that clears the flag of a record of drops takes that record
// along, as it was marked before the flag was set.
//
// [pending:released] then [pending:queued]: released is never more than a
// count of queued read after it, so pendingBytes() is never negative.

namespace {
static_assert(threadShardCount <= 64, "one bit of nonEmptyShards per shard");

// A record of drops: its count, then the time of the first.
constexpr qsizetype dropsRecordSize = sizeof(quint64) + sizeof(qint64);
// Enough for a thread to write into one while the consumer reads another;
// more would only hold memory of a thread that has stopped.
constexpr std::size_t sparesKept = 2;

// A chunk read to its end goes to emptied, as long as that holds no more
// than its shard keeps; back to the pool or the heap otherwise.
void keepRead(std::vector<Chunk> *emptied, Chunk chunk)
{
    if (chunk.capacity == chunkCapacity && emptied->size() < sparesKept) {
        chunk.used = 0;
        emptied->push_back(std::move(chunk));
    }
}
} // namespace

quint64 QOrderedPacketQueue::Record::droppedCount() const
{
    quint64 count;
    std::memcpy(&count, bytes, sizeof count);
    return count;
}

qint64 QOrderedPacketQueue::Record::droppedSince() const
{
    qint64 since;
    std::memcpy(&since, bytes + sizeof(quint64), sizeof since);
    return since;
}

QOrderedPacketQueue::QOrderedPacketQueue() = default;

QOrderedPacketQueue::Shard::Shard()
{
    spares.reserve(sparesKept);
}

char *QOrderedPacketQueue::Shard::roomFor(qsizetype bytes, ChunkPool *pool)
{
    if (chunks.empty() || chunks.back().capacity - chunks.back().used < bytes) {
        if (bytes <= chunkCapacity && !spares.empty()) {
            chunks.push_back(std::move(spares.back()));
            spares.pop_back();
            QLentPackets::reclaim(chunks.back().bytes.get(), chunks.back().capacity);
        } else {
            Chunk pooled = bytes <= chunkCapacity ? pool->take() : Chunk();
            if (pooled.bytes) {
                QLentPackets::reclaim(pooled.bytes.get(), pooled.capacity);
                chunks.push_back(std::move(pooled));
            } else {
                chunks.emplace_back(qMax(chunkCapacity, bytes));
            }
        }
    }
    Chunk &chunk = chunks.back();
    char *out = chunk.bytes.get() + chunk.used;
    chunk.used += bytes;
    return out;
}

QOrderedPacketQueue::Record QOrderedPacketQueue::Collected::head() const
{
    const char *at = chunks.front().bytes.get() + position;
    Record record;
    qint32 size;
    std::memcpy(&record.offset, at, sizeof record.offset);
    std::memcpy(&size, at + sizeof record.offset, sizeof size);
    std::memcpy(&record.kind, at + sizeof record.offset + sizeof size, sizeof record.kind);
    record.size = size;
    record.bytes = at + recordHeaderSize;
    return record;
}

void QOrderedPacketQueue::Collected::dropHead(std::vector<Chunk> *emptied)
{
    if (passHead())
        keepRead(emptied, takeFirst());
}

bool QOrderedPacketQueue::Collected::passHead()
{
    position += recordHeaderSize + head().size;
    if (position < chunks.front().used)
        return false;
    position = 0;
    return true;
}

Chunk QOrderedPacketQueue::Collected::takeFirst()
{
    Chunk first = std::move(chunks.front());
    chunks.pop_front();
    return first;
}

void QOrderedPacketQueue::writeRecordHeader(char *out, quint64 offset, qsizetype size, Kind kind)
{
    const qint32 size32 = qint32(size);
    std::memcpy(out, &offset, sizeof offset);
    std::memcpy(out + sizeof offset, &size32, sizeof size32);
    std::memcpy(out + sizeof offset + sizeof size32, &kind, sizeof kind);
}

bool QOrderedPacketQueue::appendDrop()
{
    const int index = threadShard();
    Shard &shard = shards[index];
    {
        MutexLocker locker(&shard.mutex);
        if (char *count = shard.openDrops) {
            quint64 dropped;
            std::memcpy(&dropped, count, sizeof dropped);
            ++dropped;
            std::memcpy(count, &dropped, sizeof dropped);
            return false;
        }
        if (shard.chunks.empty())
            nonEmptyShards.fetch_or(quint64(1) << index); // [drop:record]
        char *out = shard.roomFor(recordHeaderSize + dropsRecordSize, &pool);
        // A packet that got this offset was queued after this was read.
        const quint64 offset = queuedBytes.load();
        // Read after the offset: every packet before the gap was logged
        // before the time that the notice carries.
        const qint64 since = QDeadlineTimer::current().deadlineNSecs();
        const quint64 one = 1;
        writeRecordHeader(out, offset, dropsRecordSize, Kind::Drops);
        std::memcpy(out + recordHeaderSize, &one, sizeof one);
        std::memcpy(out + recordHeaderSize + sizeof one, &since, sizeof since);
        shard.openDrops = out + recordHeaderSize;
        ++shard.dropRecords;
    }
    dropsWaiting = true; // [drop:waiting]
    return true;
}

void QOrderedPacketQueue::collect(const QSinkHeld &)
{
    dropsWaiting = false; // [collect:waiting]
    for (quint64 mask = nonEmptyShards.exchange(0); mask; mask &= mask - 1) { // [collect:marks]
        const int index = qCountTrailingZeroBits(mask);
        Shard &shard = shards[index];
        std::vector<Chunk> &read = readChunks[index];
        {
            MutexLocker locker(&shard.mutex);
            collecting.swap(shard.chunks);
            // Drops that follow what is collected make a record of their own.
            shard.openDrops = nullptr;
            dropRecordsCollected += shard.dropRecords;
            shard.dropRecords = 0;
            while (!read.empty() && shard.spares.size() < sparesKept) {
                shard.spares.push_back(std::move(read.back()));
                read.pop_back();
            }
        }
        // What the shard did not take back: outside its lock.
        read.clear();
        Collected &into = collected[index];
        for (Chunk &chunk : collecting)
            into.chunks.push_back(std::move(chunk));
        collecting.clear();
        if (!into.isEmpty())
            nonEmptyCollected |= quint64(1) << index;
    }
}

bool QOrderedPacketQueue::next(const QSinkHeld &, quint64 stop, Record *record)
{
    if (takenUpTo >= stop)
        return false;
    if (cursor < 0 || collected[cursor].isEmpty() || collected[cursor].head().offset != takenUpTo
        || dropRecordsCollected > 0) {
        cursor = nextRecordAt(takenUpTo);
        if (cursor < 0)
            return false;
    }
    *record = collected[cursor].head();
    return true;
}

void QOrderedPacketQueue::consume(const QSinkHeld &)
{
    Collected &from = collected[cursor];
    const Record record = from.head();
    if (record.kind == Kind::Drops)
        --dropRecordsCollected;
    takenUpTo += record.orderSize();
    if (from.passHead())
        consumedChunks.push_back({cursor, from.takeFirst()});
    if (from.isEmpty())
        nonEmptyCollected &= ~(quint64(1) << cursor);
}

void QOrderedPacketQueue::release(const QSinkHeld &)
{
    // Only the consumer writes it, and it follows what was consumed.
    releasedBytes = takenUpTo;
    cursor = -1;
}

void QOrderedPacketQueue::recycle(const QSinkHeld &)
{
    for (Consumed &consumed : consumedChunks)
        keepRead(&readChunks[consumed.shard], std::move(consumed.chunk));
    consumedChunks.clear();
}

// The shard whose next record has the offset, one of drops first: -1 if none
// has arrived yet. A record of drops may also have an offset that the take
// has passed: its thread read the count, another shard's packet took that
// offset and was taken, and only then did the record reach its shard. It
// goes at once, where the take is: behind it in its shard are only records
// made after it, so it still stands between its thread's packets.
int QOrderedPacketQueue::nextRecordAt(quint64 offset) const
{
    int found = -1;
    for (quint64 mask = nonEmptyCollected; mask; mask &= mask - 1) {
        const int candidate = qCountTrailingZeroBits(mask);
        const Record head = collected[candidate].head();
        if (head.kind == Kind::Drops && head.offset <= offset)
            return candidate;
        if (head.offset != offset)
            continue;
        if (dropRecordsCollected == 0)
            return candidate;
        found = candidate;
    }
    return found;
}

quint64 QOrderedPacketQueue::discardBelow(const QSinkHeld &held, quint64 cut,
                                          quint64 queuedBefore)
{
    quint64 count = 0;
    // The offsets have no hole below queuedBefore: the next record is the
    // first one left, or the first queued after.
    quint64 next = queuedBefore;
    for (quint64 mask = nonEmptyCollected; mask; mask &= mask - 1) {
        const int index = qCountTrailingZeroBits(mask);
        Collected &from = collected[index];
        // Drops at the cut precede the packet there.
        while (!from.isEmpty()
               && (from.head().offset < cut
                   || (from.head().offset == cut && from.head().kind == Kind::Drops))) {
            const Record record = from.head();
            if (record.kind == Kind::Drops) {
                --dropRecordsCollected;
                count += record.droppedCount();
            } else {
                ++count;
            }
            from.dropHead(&readChunks[index]);
        }
        if (from.isEmpty())
            nonEmptyCollected &= ~(quint64(1) << index);
        else
            next = qMin(next, from.head().offset);
    }
    takenUpTo = next;
    release(held);
    return count;
}

quint64 QOrderedPacketQueue::discardOldest(const QSinkHeld &held, qint64 bytes)
{
    // Every packet below this count is in its shard once collected.
    const quint64 queuedBefore = queuedBytes; // [discard:queued]
    collect(held);
    return discardBelow(held, qMin(takenUpTo + quint64(bytes), queuedBefore), queuedBefore);
}

quint64 QOrderedPacketQueue::discardAll(const QSinkHeld &held)
{
    // Those go; one still on its way into its shard was queued after this,
    // and stays.
    const quint64 queuedBefore = queuedBytes; // [discard:queued]
    collect(held);
    return discardBelow(held, queuedBefore, queuedBefore);
}

QT_END_NAMESPACE

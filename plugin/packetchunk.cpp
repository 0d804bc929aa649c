// SPDX-License-Identifier: BSD-3-Clause
#include "packetchunk.h"
#include "mutexlocker.h"

#include <cstring>

// Lends out equal chunks cut from larger blocks: reserve adds a block, take pops a chunk, and the
// chunk's deleter puts it back under the same mutex. The pool owns the blocks, so it must outlive
// the chunks taken from it.
QT_BEGIN_NAMESPACE

void ChunkRelease::operator()(char *bytes) const
{
    if (pool)
        pool->giveBack(bytes);
    else
        delete[] bytes;
}

void ChunkPool::reserve(qsizetype bytes)
{
    qsizetype count;
    {
        MutexLocker locker(&mutex);
        // Rounds down: with nothing reserved yet, 40000 bytes give 2 chunks of 16384.
        count = (bytes - reserved) / chunkCapacity;
        if (count <= 0)
            return;
    }
    // Made resident outside the lock: threads meanwhile take chunks from
    // the heap as before.
    std::unique_ptr<char[]> made(new char[size_t(count * chunkCapacity)]);
    std::memset(made.get(), 0, size_t(count * chunkCapacity));
    MutexLocker locker(&mutex);
    // Another call made them meanwhile.
    if ((bytes - reserved) / chunkCapacity < count)
        return;
    free.reserve(free.size() + size_t(count));
    // Pushed last to first, so that take, popping from the back, starts at the block's lowest
    // address.
    for (qsizetype i = count - 1; i >= 0; --i)
        free.push_back(made.get() + i * chunkCapacity);
    memory.push_back(std::move(made));
    reserved += count * chunkCapacity;
}

Chunk ChunkPool::take()
{
    MutexLocker locker(&mutex);
    if (free.empty())
        return Chunk();
    char *bytes = free.back();
    free.pop_back();
    return Chunk(bytes, this);
}

void ChunkPool::giveBack(char *bytes)
{
    MutexLocker locker(&mutex);
    free.push_back(bytes);
}

QT_END_NAMESPACE

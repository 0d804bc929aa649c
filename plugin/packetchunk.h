// SPDX-License-Identifier: BSD-3-Clause
#ifndef PACKETCHUNK_H
#define PACKETCHUNK_H

#include <QtCore/qglobal.h>
#include <QtCore/qmutex.h>

#include <memory>
#include <vector>

QT_BEGIN_NAMESPACE

class ChunkPool;

constexpr qsizetype chunkCapacity = 16 * 1024;

// Gives a chunk's memory back where it came from: to its pool, or to the
// heap.
struct ChunkRelease
{
    void operator()(char *bytes) const;
    ChunkPool *pool = nullptr;
};

// Memory that one making thread writes its packets into, back to back, each
// behind its offset and its size. The hand-over thread takes the chunks
// whole and gives them back once read: a making thread neither allocates
// for each packet nor has what it allocated freed on another thread.
struct Chunk
{
    Chunk() = default;
    // From the heap.
    explicit Chunk(qsizetype capacity) : bytes(new char[size_t(capacity)]), capacity(capacity) {}
    // Of chunkCapacity, from pool.
    Chunk(char *bytes, ChunkPool *pool) : bytes(bytes, ChunkRelease{pool}), capacity(chunkCapacity) {}

    std::unique_ptr<char[], ChunkRelease> bytes;
    qsizetype capacity = 0;
    qsizetype used = 0;
};

// Chunks of memory made resident once, when asked, and kept: a burst of
// packets is written into memory the system has already provided, instead
// of waiting for it a page at a time, which costs a logging thread more
// than writing its packet. From any thread.
class ChunkPool
{
public:
    // Makes chunks resident until the pool has made bytes worth of them in
    // all, unless it has made as many before.
    void reserve(qsizetype bytes);
    // A chunk of chunkCapacity, or an empty one if none is left.
    Chunk take();

private:
    friend struct ChunkRelease;
    void giveBack(char *bytes);

    QMutex mutex;
    std::vector<std::unique_ptr<char[]>> memory;
    qsizetype reserved = 0;
    std::vector<char *> free;
};

QT_END_NAMESPACE

#endif // PACKETCHUNK_H

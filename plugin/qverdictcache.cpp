// SPDX-License-Identifier: BSD-3-Clause
#include "qverdictcache.h"
#include "mutexlocker.h"

#include <QtCore/qhashfunctions.h>

#include <cstring>

// Maps names to entries in a hash table with linear probing, read without a lock and doubled as it
// fills. A lookup probes the current table; after a miss, insert() probes again under the mutex
// before it makes an entry. Growing copies only pointers, so an entry keeps its address while
// tables change.
QT_BEGIN_NAMESPACE

namespace {
// Enough for the categories of a small application without growing.
constexpr size_t initialCapacity = 1024;
} // namespace

QVerdictCache::QVerdictCache() : current(new Table(initialCapacity)) {}

QVerdictCache::~QVerdictCache()
{
    // The current table points to every entry, as grow() carries them all over; retired tables
    // share those pointers, so only their cells are freed.
    Table *table = current.load();
    for (size_t i = 0; i <= table->mask; ++i)
        delete table->cells[i].load();
    delete table;
    qDeleteAll(retired);
}

size_t QVerdictCache::hashOf(const char *name, qsizetype size)
{
    return size_t(qHashBits(name, size_t(size)));
}

QVerdictCache::Entry *QVerdictCache::probe(const Table *table, const char *name, qsizetype size,
                                           size_t hash)
{
    // An empty cell ends the search, and the half-full limit ensures there is one. The capacity is
    // a power of two, so the mask wraps 1023 to 0 in a table of 1024.
    for (size_t i = hash & table->mask;; i = (i + 1) & table->mask) {
        Entry *entry = table->cells[i].load(std::memory_order_acquire);
        if (!entry)
            return nullptr;
        if (entry->hash == hash && entry->name.size() == size
            && std::memcmp(entry->name.constData(), name, size_t(size)) == 0)
            return entry;
    }
}

QVerdictCache::Entry *QVerdictCache::find(const char *name, qsizetype size, size_t hash) const
{
    return probe(current.load(std::memory_order_acquire), name, size, hash);
}

QVerdictCache::Entry *QVerdictCache::insert(const char *name, qsizetype size, size_t hash,
                                            qsizetype limit)
{
    MutexLocker locker(&insertMutex);
    // Another thread may have made the name since the caller's miss.
    if (Entry *found = probe(current.load(std::memory_order_relaxed), name, size, hash))
        return found;
    const qsizetype entries = count.load(std::memory_order_relaxed);
    if (limit >= 0 && entries >= limit)
        return nullptr;
    // At most half full, so that a probe that misses ends soon.
    if (size_t(entries + 1) * 2 > current.load(std::memory_order_relaxed)->mask + 1)
        grow();
    auto *entry = new Entry;
    entry->hash = hash;
    entry->name = QByteArray(name, int(size));
    // Loaded afresh, as grow() may have replaced the table.
    const Table *table = current.load(std::memory_order_relaxed);
    size_t i = hash & table->mask;
    while (table->cells[i].load(std::memory_order_relaxed))
        i = (i + 1) & table->mask;
    table->cells[i].store(entry, std::memory_order_release);
    count.store(entries + 1, std::memory_order_relaxed);
    return entry;
}

void QVerdictCache::grow()
{
    const Table *old = current.load(std::memory_order_relaxed);
    // The 513th entry doubles 1024 cells, since 513 * 2 exceeds 1024.
    auto *table = new Table((old->mask + 1) * 2);
    for (size_t from = 0; from <= old->mask; ++from) {
        Entry *entry = old->cells[from].load(std::memory_order_relaxed);
        if (!entry)
            continue;
        // The wider mask can move an entry: hash 1029 starts at cell 5 of 1024, but at 1029 of
        // 2048.
        size_t i = entry->hash & table->mask;
        while (table->cells[i].load(std::memory_order_relaxed))
            i = (i + 1) & table->mask;
        table->cells[i].store(entry, std::memory_order_relaxed);
    }
    retired.append(current.exchange(table, std::memory_order_release));
}

QT_END_NAMESPACE

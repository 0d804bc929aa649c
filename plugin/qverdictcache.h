// SPDX-License-Identifier: BSD-3-Clause
#ifndef QVERDICTCACHE_H
#define QVERDICTCACHE_H

#include <QtCore/qbytearray.h>
#include <QtCore/qmutex.h>
#include <QtCore/qvector.h>

#include <atomic>

QT_BEGIN_NAMESPACE

// A word of state for each category name, found by logging threads without
// a lock and without writing to memory they share. Entries are made under a
// lock of the cache's own, held for one insertion at most, and then stay,
// in place, for as long as the cache does: a reader may hold one at any
// time. Their words are the users'; the cache only keeps them.
//
// Ordering: insert() stores an entry's fields, then publishes it in its
// slot (release); find() loads the slot (acquire), then reads the fields. A
// table that grows is filled, then published (release) before the one it
// replaces is retired, and a reader that still probes the retired one
// misses at worst what was inserted since, and asks insert(), which finds
// it in the current table.
class QVerdictCache
{
public:
    struct Entry
    {
        std::atomic<quint64> word{0};
        size_t hash;
        QByteArray name;
    };

    QVerdictCache();
    ~QVerdictCache();

    static size_t hashOf(const char *name, qsizetype size);
    // Nothing if no entry has that name.
    Entry *find(const char *name, qsizetype size, size_t hash) const;
    // The entry of that name, made with a word of 0 if there was none; null
    // if there was none and the cache already holds limit entries.
    Entry *insert(const char *name, qsizetype size, size_t hash, qsizetype limit = -1);
    qsizetype size() const { return count.load(std::memory_order_relaxed); }

private:
    Q_DISABLE_COPY(QVerdictCache)
    struct Table
    {
        explicit Table(size_t capacity) : mask(capacity - 1), cells(new std::atomic<Entry *>[capacity]()) {}
        ~Table() { delete[] cells; }
        size_t mask;
        std::atomic<Entry *> *cells;
    };
    static Entry *probe(const Table *table, const char *name, qsizetype size, size_t hash);
    void grow();

    std::atomic<Table *> current;
    std::atomic<qsizetype> count{0};
    // Guards making entries and tables.
    QMutex insertMutex;
    // Tables that grew out of use, which a reader may still be probing.
    QVector<Table *> retired;
};

QT_END_NAMESPACE

#endif // QVERDICTCACHE_H

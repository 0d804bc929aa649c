// SPDX-License-Identifier: BSD-3-Clause
#include "qlentpackets.h"

#include <sanitizer/asan_interface.h>

// Builds the packet list for one sink call over memory that stays the queue's. Lent arrays are
// counted and stand first, so endLoan() can poison exactly those, and reclaim() lifts the poison
// before the next write.
QT_BEGIN_NAMESPACE

void QLentPackets::lend(const char *bytes, qsizetype size)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // With 300 lent, the next takes header 44 of block 1. A growing vector moves only the
    // pointers, so headers already in use stay put.
    const std::size_t block = std::size_t(lent / headersPerBlock);
    if (block == headerBlocks.size())
        headerBlocks.emplace_back(new QByteArrayData[headersPerBlock]);
    QByteArrayData *header = &headerBlocks[block][lent % headersPerBlock];
    ASAN_UNPOISON_MEMORY_REGION(header, sizeof *header);
    // As QByteArrayLiteral's: a reference count of -1 is never changed, so
    // that copies share the header without writing it.
    header->ref.atomic.storeRelaxed(-1);
    header->size = int(size);
    header->alloc = 0;
    header->capacityReserved = 0;
    header->offset = bytes - reinterpret_cast<const char *>(header);
    list.append(QByteArray(QByteArrayDataPtr{header}));
#else
    list.append(QByteArray::fromRawData(bytes, size));
#endif
    ++lent;
}

void QLentPackets::append(const QByteArray &packet)
{
    list.append(packet);
}

void QLentPackets::endLoan()
{
    // Before the erase, while the list still tells where the lent bytes are.
    for (qsizetype i = 0; i < lent; ++i)
        ASAN_POISON_MEMORY_REGION(list.at(i).constData(), std::size_t(list.at(i).size()));
    // Unlike clear(), which frees a Qt 5 list's room.
    list.erase(list.begin(), list.end());
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Only after the erase: destroying the arrays reads their headers' reference counts. For 300
    // lent, this poisons 256 headers, then 44.
    for (qsizetype first = 0; first < lent; first += headersPerBlock) {
        ASAN_POISON_MEMORY_REGION(headerBlocks[std::size_t(first / headersPerBlock)].get(),
                                  sizeof(QByteArrayData)
                                          * std::size_t(qMin(headersPerBlock, lent - first)));
    }
#endif
    lent = 0;
}

void QLentPackets::reclaim(char *bytes, qsizetype size)
{
    ASAN_UNPOISON_MEMORY_REGION(bytes, std::size_t(size));
}

QT_END_NAMESPACE

// SPDX-License-Identifier: BSD-3-Clause
#ifndef QLENTPACKETS_H
#define QLENTPACKETS_H

#include <QtCore/qbytearray.h>
#include <QtCore/qlist.h>

#include <memory>
#include <vector>

QT_BEGIN_NAMESPACE

// The packets of one call of the hand-over's sink, as arrays that share the
// queue's memory rather than copies of it. The list, and on Qt 5 the
// arrays' headers, are kept from one loan to the next: handing a packet
// over neither copies it nor allocates. The memory is lent only until the
// loan ends, once the sink has returned; under AddressSanitizer it is
// poisoned from then until the queue writes it again, so that a read
// through an array that anyone kept is reported.
class QLentPackets
{
public:
    QLentPackets() = default;
    // size bytes at bytes, which nobody writes until endLoan().
    void lend(const char *bytes, qsizetype size);
    // A packet of its own, after those lent.
    void append(const QByteArray &packet);
    const QList<QByteArray> &packets() const { return list; }
    qsizetype lentCount() const { return lent; }
    // The lent memory is the queue's again: the list is emptied, keeping
    // its room.
    void endLoan();
    // Before the queue writes memory that it may have lent.
    static void reclaim(char *bytes, qsizetype size);

private:
    Q_DISABLE_COPY(QLentPackets)
    QList<QByteArray> list;
    qsizetype lent = 0;
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 5's fromRawData() allocates a header for each array: these are
    // ours, static ones, which no copy counts and none frees.
    static constexpr qsizetype headersPerBlock = 256;
    std::vector<std::unique_ptr<QByteArrayData[]>> headerBlocks;
#endif
};

QT_END_NAMESPACE

#endif // QLENTPACKETS_H

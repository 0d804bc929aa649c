// SPDX-License-Identifier: BSD-3-Clause
#ifndef QHISTORYPOLICY_H
#define QHISTORYPOLICY_H

#include "mutexlocker.h"

#include <atomic>

QT_BEGIN_NAMESPACE

class QSinkHeld;

// What is kept while nobody reads: every packet, within the capacity, the
// oldest giving way to the newest and counted, until a reader comes; then
// the history ends at the offset that the first packet queued after it got,
// and its end tells how many packets it held and how many gave way. It
// decides; the queue holds the packets and discards what it is told to.
class QHistoryPolicy
{
public:
    // An end while none is set: beyond every offset, so that a take never
    // stops at it.
    static constexpr quint64 noEnd = ~quint64(0);

    // With a capacity of none it keeps nothing, ever; with one, it keeps from
    // the start.
    explicit QHistoryPolicy(qint64 capacity);

    qint64 capacity() const { return bytes; }
    // Read by every making thread, written as readers come and go.
    bool isKept() const { return keeping.load(); }

    enum Admission {
        Kept,
        // Larger than the whole history: counted as given way at once.
        GivenWay,
        // Bounded by the queue's capacity instead.
        NotKept,
        // Kept once the oldest packets have given way: makeRoom() by the
        // caller if it gets the sink's lock without waiting, or by one that
        // waits for it.
        RoomWanted,
        RoomNeeded,
    };
    // From a making thread while the history is kept, with the bytes that
    // the queue would hold with its packet. One inside the sink holds the
    // sink's lock already, and cannot make room.
    Admission admit(qint64 pendingAfter, qsizetype size, bool insideSink);
    // The oldest packets give way until this one fits, and a few more, so
    // that the threads that follow find room without the sink's lock:
    // discardOldest(bytes) discards at least bytes of them and says how many
    // they were.
    template <typename Pending, typename DiscardOldest>
    void makeRoom(const QSinkHeld &held, qsizetype size, Pending pending,
                  DiscardOldest discardOldest);

    // Nobody reads from now on. A history that its reader did not see to
    // its end is part of the next one, and counted with it.
    void keep();
    // A reader came, and every packet below queued is of the history:
    // whether one was kept.
    bool end(quint64 queued);
    // Where the history that a reader came for ends, or noEnd.
    quint64 endOffset() const { return endAt.load(); }
    bool isEnding() const { return endAt.load() != noEnd; }

    // What the consumer hands over is counted from a history's start, which
    // it looks for before each take.
    void startCount(const QSinkHeld &);
    void countHanded(const QSinkHeld &, quint64 packets);
    struct Ended
    {
        quint64 kept;
        quint64 overwritten;
        // When the reader came, in nanoseconds of the monotonic clock.
        qint64 since;
    };
    // Once the take has reached next: whether that is where the history
    // ends, and what it was.
    bool takeEnd(const QSinkHeld &, quint64 next, Ended *ended);

private:
    const qint64 bytes;
    alignas(64) std::atomic<bool> keeping{false};
    // Set while a making thread lets the oldest packets give way.
    alignas(64) std::atomic<bool> makingRoom{false};
    // Set under mutex.
    alignas(64) std::atomic<quint64> endAt{noEnd};
    // Taken after the sink's lock where both are held. Kept with endAt: how
    // many packets gave way while the history was kept, and when the
    // reader came.
    QMutex mutex;
    quint64 overwritten = 0;
    qint64 readerSince = 0;
    // Set as a history begins; the consumer that sees it starts to count
    // the packets of that history that it hands over.
    std::atomic<bool> begun{false};
    // The consumer's: packets handed over since the history began.
    quint64 handed = 0;
};

template <typename Pending, typename DiscardOldest>
void QHistoryPolicy::makeRoom(const QSinkHeld &, qsizetype size, Pending pending,
                              DiscardOldest discardOldest)
{
    makingRoom = true;
    {
        MutexLocker locker(&mutex);
        // An eighth more than this packet needs: the threads that follow
        // find room for a while without coming here.
        const qint64 excess = pending() + size - (bytes - bytes / 8);
        // Packets dropped for a reader that went are among the oldest, and
        // as lost.
        if (keeping.load() && excess > 0)
            overwritten += discardOldest(excess);
    }
    makingRoom = false;
}

QT_END_NAMESPACE

#endif // QHISTORYPOLICY_H

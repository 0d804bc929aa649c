// SPDX-License-Identifier: BSD-3-Clause
#ifndef QOVERFLOWPOLICY_H
#define QOVERFLOWPOLICY_H

#include <QtCore/qbytearray.h>
#include <QtCore/qdeadlinetimer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

QT_BEGIN_NAMESPACE

class QSinkHeld;

// Whether a logging thread that finds the queue full waits for room, and
// for how long: opt-in, since it slows the application's threads down to
// the rate at which the client reads.
constexpr const char overflowVariable[] = "QT_DEBUGMESSAGES_OVERFLOW";
constexpr int defaultOverflowWaitMs = 1000;
// A minute at most: a longer wait is a hang to whoever looks at it.
constexpr int longestOverflowWaitMs = 60000;

// The wait that a value gives: "drop" or empty 0, "wait" the default, and
// "wait:MS" MS; -1 for anything else.
int parseOverflowWait(const QByteArray &value);
// The wait that the application's environment asks for. A bad value is
// reported on standard error once in the process's life, and drops.
int overflowWaitFromEnvironment();

// The waits of threads that found the queue full. A thread waits once per
// stall at most: the first wait that ends without room stalls them all,
// and nobody waits again until the queue has drained to half of its
// capacity. Waiters never hold a lock of the hand-over's.
//
// The ordering it relies on:
// [wait:count] a waiter counts itself under the mutex, then reads the
// pending bytes / the consumer releases bytes (the hand-over's
// [take:release] and [discard:release]), then reads the count of waiters
// [round:waiters]: one of the two sees the other, and a waiter that was
// seen is woken, the mutex held by it until it waits. A release bumps its
// count under the mutex: a waiter sees it before it waits, or is waiting.
class QOverflowPolicy
{
public:
    explicit QOverflowPolicy(int waitMs) : waitMs(waitMs) {}

    bool waits() const { return waitMs > 0; }
    // From a making thread that may wait: returns once hasRoom() holds
    // (true), or at the bound, or when the waits are released (false).
    template <typename HasRoom>
    bool waitForRoom(HasRoom hasRoom);
    // On the consumer's side, once bytes are released and pending are left
    // of capacity: waiters look again, and a stall ends at half.
    void roomMade(const QSinkHeld &, qint64 pending, qint64 capacity)
    {
        if (Q_UNLIKELY(stalled.load()) && pending <= capacity / 2)
            stalled.store(false);
        if (Q_UNLIKELY(waiting.load() > 0)) // [round:waiters]
            wakeAll();
    }
    // From any thread: every wait ends now. With for good, none begins
    // again (the application is ending); otherwise the next stall waits.
    enum Release { ForNow, ForGood };
    void releaseAll(Release release);
    // Total time that threads have waited, in nanoseconds.
    qint64 waitedNSecs() const { return waited.load(); }
    bool isStalled() const { return stalled.load(); }
    int waitingThreads() const { return waiting.load(); }

private:
    void wakeAll();

    const int waitMs;
    std::atomic<bool> stalled{false};
    std::atomic<bool> closed{false};
    std::atomic<int> waiting{0};
    std::atomic<qint64> waited{0};
    // Under mutex: bumped by a release, so that a waiter sees it whenever
    // it wakes.
    quint64 releases = 0;
    // Standard types, as the flush waiters': ThreadSanitizer sees a wait on
    // them release the mutex.
    std::mutex mutex;
    std::condition_variable roomOrRelease;
};

template <typename HasRoom>
bool QOverflowPolicy::waitForRoom(HasRoom hasRoom)
{
    if (!waits() || stalled.load() || closed.load())
        return false;
    const QDeadlineTimer deadline(waitMs);
    std::unique_lock<std::mutex> locker(mutex);
    const quint64 releasesBefore = releases;
    waiting.fetch_add(1); // [wait:count]
    bool room;
    while (!(room = hasRoom()) && releases == releasesBefore && !stalled.load()
           && !deadline.hasExpired()) {
        roomOrRelease.wait_for(locker, std::chrono::nanoseconds(deadline.remainingTimeNSecs()));
    }
    waiting.fetch_sub(1);
    // Only a wait that ran out stalls: one that was released stalls nobody.
    if (!room && releases == releasesBefore && deadline.hasExpired())
        stalled.store(true);
    waited.fetch_add(qint64(waitMs) * 1000000 - qMax<qint64>(0, deadline.remainingTimeNSecs()));
    return room;
}

QT_END_NAMESPACE

#endif // QOVERFLOWPOLICY_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef QFLUSHWAITERS_H
#define QFLUSHWAITERS_H

#include <QtCore/qdeadlinetimer.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

QT_BEGIN_NAMESPACE

class QSinkHeld;

// Threads that wait until what they queued has been handed over. Each wait
// is a ticket; the hand-over serves tickets in bulk: one that read the count
// of tickets before taking the queue has handed over whatever was queued
// before each of them.
class QFlushWaiters
{
public:
    // From a waiting thread, once its packets are queued: its ticket. The
    // wait ends at the deadline, which the hand-over's drain keeps too.
    quint64 request(const QDeadlineTimer &deadline);
    // Returns once the ticket is served, or at the deadline: whether it was.
    bool wait(quint64 ticket, const QDeadlineTimer &deadline);
    bool isServed(quint64 ticket) const { return done.load() >= ticket; }

    // On the consumer's side: the tickets to serve, read before the queue is
    // taken, and whether any of them waits.
    quint64 requested() const { return requests.load(); }
    bool isWaiting(quint64 served) const { return served > done.load(); }
    // When the latest wait ends.
    QDeadlineTimer deadline() const;
    // Every ticket up to served, or every ticket there is, ends its wait.
    void serve(const QSinkHeld &, quint64 served);
    void serveAll(const QSinkHeld &);

private:
    // Standard types: ThreadSanitizer sees a wait on them release the
    // mutex, which it cannot inside Qt's QWaitCondition.
    std::mutex mutex;
    std::condition_variable served;
    std::atomic<quint64> requests{0};
    std::atomic<quint64> done{0};
    // In milliseconds of the monotonic clock.
    std::atomic<qint64> latestDeadline{0};
};

QT_END_NAMESPACE

#endif // QFLUSHWAITERS_H

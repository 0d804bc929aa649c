// SPDX-License-Identifier: BSD-3-Clause
#include "qflushwaiters.h"
#include "qsinklock.h"

#include <chrono>

// Waits rest on two counters: a waiter takes the next number, and serving raises the done count
// and wakes all waiters to compare.
QT_BEGIN_NAMESPACE

quint64 QFlushWaiters::request(const QDeadlineTimer &deadline)
{
    // Stored before the count rises, so whoever sees the new ticket sees its deadline or a later
    // store.
    latestDeadline = deadline.deadline();
    return ++requests;
}

bool QFlushWaiters::wait(quint64 ticket, const QDeadlineTimer &deadline)
{
    std::unique_lock<std::mutex> locker(mutex);
    while (done < ticket && !deadline.hasExpired())
        served.wait_for(locker, std::chrono::nanoseconds(deadline.remainingTimeNSecs()));
    // With done at 5, ticket 5 succeeds even past its deadline; ticket 6 fails.
    return done >= ticket;
}

QDeadlineTimer QFlushWaiters::deadline() const
{
    QDeadlineTimer deadline;
    deadline.setDeadline(latestDeadline);
    return deadline;
}

void QFlushWaiters::serve(const QSinkHeld &, quint64 upTo)
{
    // Under the mutex, so that a waiter between its test and its wait
    // cannot miss the wake-up.
    {
        const std::lock_guard<std::mutex> locker(mutex);
        done = upTo;
    }
    served.notify_all();
}

void QFlushWaiters::serveAll(const QSinkHeld &)
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        done = requests.load();
    }
    served.notify_all();
}

QT_END_NAMESPACE

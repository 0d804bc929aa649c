// SPDX-License-Identifier: BSD-3-Clause
#include "qoverflowpolicy.h"
#include "badvariable.h"

QT_BEGIN_NAMESPACE

int parseOverflowWait(const QByteArray &value)
{
    if (value.isEmpty() || value == "drop")
        return 0;
    if (value == "wait")
        return defaultOverflowWaitMs;
    if (!value.startsWith("wait:"))
        return -1;
    const QByteArray digits = value.mid(5);
    // Digits only: no sign, no blank, no base prefix for toInt to read.
    if (digits.isEmpty() || digits.size() > 5)
        return -1;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return -1;
    }
    const int ms = digits.toInt();
    return ms > 0 && ms <= longestOverflowWaitMs ? ms : -1;
}

int overflowWaitFromEnvironment()
{
    const QByteArray value = qgetenv(overflowVariable);
    const int ms = parseOverflowWait(value);
    if (ms >= 0)
        return ms;
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        reportBadVariable(overflowVariable, value,
                          "is not drop, wait or wait:MS (1 to 60000); messages that find the "
                          "queue full are dropped");
    }
    return 0;
}

void QOverflowPolicy::wakeAll()
{
    // Taken, so that a waiter between its test and its wait cannot miss the
    // wake-up.
    { const std::lock_guard<std::mutex> locker(mutex); }
    roomOrRelease.notify_all();
}

void QOverflowPolicy::releaseAll(Release release)
{
    if (release == ForGood)
        closed.store(true);
    {
        const std::lock_guard<std::mutex> locker(mutex);
        ++releases;
    }
    roomOrRelease.notify_all();
}

QT_END_NAMESPACE

// SPDX-License-Identifier: BSD-3-Clause
#include "qhistorypolicy.h"

#include <QtCore/qdeadlinetimer.h>

QT_BEGIN_NAMESPACE

QHistoryPolicy::QHistoryPolicy(qint64 capacity) : bytes(capacity)
{
    keeping = capacity > 0;
}

QHistoryPolicy::Admission QHistoryPolicy::admit(qint64 pendingAfter, qsizetype size,
                                                bool insideSink)
{
    if (pendingAfter <= bytes)
        return Kept;
    if (size > bytes) {
        MutexLocker locker(&mutex);
        if (!keeping.load())
            return NotKept;
        ++overwritten;
        return GivenWay;
    }
    if (insideSink)
        return NotKept;
    // One thread makes room at a time. The others go on meanwhile, without
    // touching the lock, up to a quarter of the history more; past that
    // they wait for the room, rather than the history growing with the
    // number of threads that flood it.
    const bool farOver = pendingAfter > bytes + bytes / 4;
    if (!farOver && makingRoom.load())
        return Kept;
    return farOver ? RoomNeeded : RoomWanted;
}

void QHistoryPolicy::keep()
{
    if (bytes <= 0)
        return;
    MutexLocker locker(&mutex);
    if (keeping.load())
        return;
    endAt = noEnd;
    begun = true;
    keeping = true;
}

bool QHistoryPolicy::end(quint64 queued)
{
    MutexLocker locker(&mutex);
    if (!keeping.load())
        return false;
    keeping = false;
    // A packet still on its way gets an offset past it, and goes after the
    // end.
    endAt = queued;
    readerSince = QDeadlineTimer::current().deadlineNSecs();
    return true;
}

void QHistoryPolicy::startCount(const QSinkHeld &)
{
    if (begun.exchange(false))
        handed = 0;
}

void QHistoryPolicy::countHanded(const QSinkHeld &, quint64 packets)
{
    handed += packets;
}

bool QHistoryPolicy::takeEnd(const QSinkHeld &, quint64 next, Ended *ended)
{
    {
        MutexLocker locker(&mutex);
        // Kept again meanwhile: its reader went before it was told.
        if (endAt.load() > next)
            return false;
        endAt = noEnd;
        ended->overwritten = overwritten;
        overwritten = 0;
        ended->since = readerSince;
    }
    ended->kept = handed;
    handed = 0;
    return true;
}

QT_END_NAMESPACE

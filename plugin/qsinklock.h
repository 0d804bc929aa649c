// SPDX-License-Identifier: BSD-3-Clause
#ifndef QSINKLOCK_H
#define QSINKLOCK_H

#include "mutexlocker.h"

QT_BEGIN_NAMESPACE

// Proof that the caller holds the hand-over's sink lock, the consumer's
// side of every unit: only the lockers below make one, so a call that
// takes it cannot be written where the lock is not held.
class QSinkHeld
{
private:
    friend class QSinkLock;
    friend class QSinkTryLock;
    QSinkHeld() = default;
    Q_DISABLE_COPY(QSinkHeld)
};

class QSinkLock
{
public:
    explicit QSinkLock(QMutex *mutex) : locker(mutex) {}
    const QSinkHeld &held() const { return token; }

private:
    Q_DISABLE_COPY(QSinkLock)
    MutexLocker locker;
    QSinkHeld token;
};

// Taken only if it is free, unless asked to wait for it.
class QSinkTryLock
{
public:
    QSinkTryLock(QMutex *mutex, MutexTryLocker::Waiting waiting) : locker(mutex, waiting) {}
    // None if the lock was not free.
    const QSinkHeld *held() const { return locker.isLocked() ? &token : nullptr; }

private:
    Q_DISABLE_COPY(QSinkTryLock)
    MutexTryLocker locker;
    QSinkHeld token;
};

QT_END_NAMESPACE

#endif // QSINKLOCK_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef MUTEXLOCKER_H
#define MUTEXLOCKER_H

#include <QtCore/qmutex.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

QT_BEGIN_NAMESPACE

// Qt is not built with ThreadSanitizer, so it cannot see a QMutex being
// taken and released, nor an event that Qt carries to another thread. In
// such a build these tell it; in any other they add nothing.
inline void annotateHandOverFrom(const void *object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void *>(object));
#else
    Q_UNUSED(object)
#endif
}

inline void annotateHandOverTo(const void *object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void *>(object));
#else
    Q_UNUSED(object)
#endif
}

// QMutexLocker, seen by ThreadSanitizer.
class MutexLocker
{
public:
    explicit MutexLocker(QMutex *mutex) : locker(mutex) { annotateHandOverTo(mutex); }
    ~MutexLocker() { annotateHandOverFrom(locker.mutex()); }

private:
    Q_DISABLE_COPY(MutexLocker)
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QMutexLocker<QMutex> locker;
#else
    QMutexLocker locker;
#endif
};

// The same for a lock that is taken only if it is free, unless asked to
// wait for it.
class MutexTryLocker
{
public:
    enum Waiting { DoNotWait, Wait };
    MutexTryLocker(QMutex *mutex, Waiting waiting) : mutex(lock(mutex, waiting))
    {
        if (this->mutex)
            annotateHandOverTo(mutex);
    }
    ~MutexTryLocker()
    {
        if (mutex) {
            annotateHandOverFrom(mutex);
            mutex->unlock();
        }
    }
    bool isLocked() const { return mutex; }

private:
    Q_DISABLE_COPY(MutexTryLocker)
    static QMutex *lock(QMutex *mutex, Waiting waiting)
    {
        if (waiting == DoNotWait)
            return mutex->tryLock() ? mutex : nullptr;
        mutex->lock();
        return mutex;
    }
    QMutex *const mutex;
};

QT_END_NAMESPACE

#endif // MUTEXLOCKER_H

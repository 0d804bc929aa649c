// SPDX-License-Identifier: BSD-3-Clause
#include "qclientrequestqueue.h"
#include "mutexlocker.h"
#include "qclientloggingrules.h"

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qthread.h>

QT_BEGIN_NAMESPACE

namespace {
// The pause after a walk, in walks: Qt's registry is free to the threads
// that make categories two thirds of the time at least.
constexpr qint64 pauseForEachWalk = 2;
} // namespace

QClientRequestQueue::QClientRequestQueue(Answer answer) : answer(std::move(answer)), timer(this)
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &QClientRequestQueue::applyWaiting);
}

QClientRequestQueue::~QClientRequestQueue()
{
    // Deleted later on its own thread, by an event that Qt carries there,
    // after stop().
    annotateHandOverTo(this);
}

void QClientRequestQueue::add(const QClientRequest &request)
{
    const bool elsewhere = QThread::currentThread() != thread();
    {
        MutexLocker locker(&waitingMutex);
        if (stopped)
            return;
        waiting.append(request);
        // From inside an answer: that round takes it as it ends.
        if (roundThread == QThread::currentThread())
            return;
        // A request that waits for nothing goes at once, and so does one
        // that comes on another thread, where the queue's timer cannot be
        // started.
        if (!elsewhere && (timer.isActive() || !pauseEnds.hasExpired())) {
            scheduleRound();
            return;
        }
    }
    applyWaiting();
}

void QClientRequestQueue::drop()
{
    MutexLocker locker(&waitingMutex);
    waiting.clear();
    ++drops;
}

void QClientRequestQueue::stop()
{
    {
        MutexLocker locker(&waitingMutex);
        stopped = true;
        waiting.clear();
    }
    // Waits for the walk and the answers being given, which end at the next
    // answer, but not for itself: on the queue's thread, from inside an
    // answer, the rest of that round sees it.
    if (QThread::currentThread() != thread())
        MutexLocker round(&roundMutex);
    annotateHandOverFrom(this);
}

void QClientRequestQueue::scheduleRound()
{
    if (!timer.isActive())
        timer.start(int(qMax<qint64>(1, pauseEnds.remainingTime())));
}

void QClientRequestQueue::applyWaiting()
{
    {
        // The timer, in an event loop that an answer runs: that round takes
        // what waits as it ends.
        MutexLocker locker(&waitingMutex);
        if (roundThread == QThread::currentThread())
            return;
    }
    MutexLocker round(&roundMutex);
    for (;;) {
        QVector<QClientRequest> requests;
        quint64 dropsBefore;
        {
            MutexLocker locker(&waitingMutex);
            requests.swap(waiting);
            dropsBefore = drops;
            roundThread = QThread::currentThread();
        }
        applyAndAnswer(requests, dropsBefore);
        MutexLocker locker(&waitingMutex);
        roundThread = nullptr;
        // After a drop, what waits is the next client's.
        if (stopped || waiting.isEmpty())
            return;
        // What came meanwhile, after the pause; on another thread at once.
        if (QThread::currentThread() == thread()) {
            scheduleRound();
            return;
        }
    }
}

void QClientRequestQueue::applyAndAnswer(const QVector<QClientRequest> &requests, quint64 dropsBefore)
{
    const QClientRequest *newest = nullptr;
    for (const QClientRequest &request : requests) {
        if (request.outcome == QClientRequest::Accepted)
            newest = &request;
    }
    QByteArray inForce;
    if (newest) {
        const QLoggingRuleSet rules(newest->rules);
        if (!rules.isEmpty())
            inForce = newest->rules;
        QElapsedTimer walk;
        walk.start();
        QClientLoggingRules::apply(rules);
        const qint64 took = walk.nsecsElapsed();
        bool dropped;
        {
            MutexLocker locker(&waitingMutex);
            pauseEnds.setPreciseRemainingTime(0, pauseForEachWalk * took, Qt::PreciseTimer);
            dropped = drops != dropsBefore;
        }
        // The client went while its rules were applied: they end with it.
        if (dropped) {
            QClientLoggingRules::clear();
            return;
        }
    }
    for (const QClientRequest &request : requests) {
        {
            MutexLocker locker(&waitingMutex);
            if (stopped || drops != dropsBefore)
                return;
        }
        answer(request, inForce);
    }
}

QT_END_NAMESPACE

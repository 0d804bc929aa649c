// SPDX-License-Identifier: BSD-3-Clause
#ifndef QCLIENTREQUESTQUEUE_H
#define QCLIENTREQUESTQUEUE_H

#include "qclientrequest.h"

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qmutex.h>
#include <QtCore/qobject.h>
#include <QtCore/qtimer.h>
#include <QtCore/qvector.h>

#include <functional>

QT_BEGIN_NAMESPACE

// The client's requests, applied one walk of Qt's categories at a time.
// Each request replaces the rules of the one before, so while rules are
// being applied, or while the pause after them lasts, the requests that
// come wait, and only the newest of them is applied; then each request is
// answered, in the order they came, with the rules in force after it. The
// pause lasts twice as long as the walk before it took, so that the walks,
// which hold Qt's registry of categories, leave it free two thirds of the
// time at least to the threads that make categories, and the thread of the
// queue free between two walks. Lives in the thread where the requests
// come.
class QClientRequestQueue : public QObject
{
    Q_OBJECT
public:
    // Gives the answer to a request: for one that was accepted, the rules
    // that are in force after it, as the client sent them; empty if none
    // are.
    using Answer = std::function<void(const QClientRequest &request, const QByteArray &inForce)>;
    explicit QClientRequestQueue(Answer answer);
    ~QClientRequestQueue() override;

    void add(const QClientRequest &request);
    // From any thread: the requests that wait are dropped unanswered, and
    // rules being applied for them are cleared: the client that sent them
    // has gone.
    void drop();
    // From any thread: drops, and answers nothing from now on; once it
    // returns, no answer is being given on another thread.
    void stop();

private:
    // With waitingMutex held.
    void scheduleRound();
    void applyWaiting();
    // Answers nothing more once the requests are dropped or the queue stopped.
    void applyAndAnswer(const QVector<QClientRequest> &requests, quint64 dropsBefore);

    const Answer answer;
    // Guards the fields below it, and is never held around a call out.
    QMutex waitingMutex;
    QVector<QClientRequest> waiting;
    // Counts the drops, so that a walk for requests dropped meanwhile is
    // undone.
    quint64 drops = 0;
    bool stopped = false;
    // The thread giving answers, which may come back with a request.
    QThread *roundThread = nullptr;
    // Held for a walk and its answers, on the queue's thread, so that
    // stop() from another thread can wait for them.
    QMutex roundMutex;
    QTimer timer;
    QDeadlineTimer pauseEnds;
};

QT_END_NAMESPACE

#endif // QCLIENTREQUESTQUEUE_H

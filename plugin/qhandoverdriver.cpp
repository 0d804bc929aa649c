// SPDX-License-Identifier: BSD-3-Clause
#include "qhandoverdriver.h"
#include "mutexlocker.h"
#include "qsinklock.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qcoreevent.h>
#include <QtCore/qiodevice.h>
#include <QtCore/qthread.h>
#include <QtCore/qtimer.h>

QT_BEGIN_NAMESPACE

// The ordering that the wake-ups rely on, labelled where it is:
//
// [append:count] or [drop:waiting], then [enqueue:flag] / [round:flag], then
// [round:pending]: a packet queued, or a first drop, as a round ends either
// sees the flag cleared and posts a wake-up, or is seen by the round's last
// look at what is pending, which posts one.

namespace {
const QEvent::Type wakeUpEvent = QEvent::Type(QEvent::registerEventType());
} // namespace

// Lives in the driver's thread and runs a round for each wake-up posted to
// it. It owns no packets: whatever it finds it takes from the rounds.
class QHandOverCourier : public QObject
{
public:
    QHandOverCourier(const QSharedPointer<QHandOverDriver::Rounds> &rounds, QHandOverDriver *driver)
        : rounds(rounds), driver(driver)
    {
    }

    // Every event that reaches it from another thread is one of ours.
    bool event(QEvent *event) override
    {
        annotateHandOverTo(&eventHandOver);
        if (event->type() == wakeUpEvent) {
            driver->round();
            return true;
        }
        return QObject::event(event);
    }

    void wakeUp()
    {
        QEvent *event = new QEvent(wakeUpEvent);
        annotateHandOverFrom(&eventHandOver);
        QCoreApplication::postEvent(this, event);
    }

    void post(const std::function<void()> &work)
    {
        annotateHandOverFrom(&eventHandOver);
        QMetaObject::invokeMethod(this, work, Qt::QueuedConnection);
    }

    // Qt deletes it in its own thread after any wake-up already posted to
    // it, and also if that thread's loop ends first: a finishing thread
    // still deletes what was left to it this way.
    void retire()
    {
        annotateHandOverFrom(&eventHandOver);
        deleteLater();
    }

private:
    const QSharedPointer<QHandOverDriver::Rounds> rounds;
    // One for all couriers: unlike a courier's address, it is never freed
    // and reused while an event is on its way.
    static const char eventHandOver;
    QHandOverDriver *const driver;
};
const char QHandOverCourier::eventHandOver = 0;

void QHandOverDriver::start(const QSharedPointer<Rounds> &rounds, QThread *thread)
{
    this->rounds = rounds.data();
    courier = new QHandOverCourier(rounds, this);
    courier->moveToThread(thread);
}

void QHandOverDriver::retire()
{
    // A thread that no longer runs processes no events, and then nothing
    // else can be using the courier.
    if (courier->thread()->isRunning())
        courier->retire();
    else
        delete courier;
}

QThread *QHandOverDriver::thread() const
{
    return courier->thread();
}

bool QHandOverDriver::isOnThread() const
{
    return courier->thread() == QThread::currentThread();
}

bool QHandOverDriver::isThreadRunning() const
{
    // Its object is gone, too, at the process's exit after QCoreApplication
    // has stopped it.
    const QThread *handOverThread = courier->thread();
    return handOverThread && handOverThread->isRunning();
}

void QHandOverDriver::postWakeUp()
{
    courier->wakeUp();
}

void QHandOverDriver::wakeUpAnew()
{
    wakeUpPending = true;
    courier->wakeUp();
}

void QHandOverDriver::post(const std::function<void()> &work)
{
    courier->post(work);
}

void QHandOverDriver::postAfter(int ms, const std::function<void()> &work)
{
    QHandOverCourier *const context = courier;
    courier->post([context, ms, work] { QTimer::singleShot(ms, context, work); });
}

void QHandOverDriver::round()
{
    waitingForRoom = false;
    switch (rounds->handOverRound()) {
    case HandedOver:
        courier->wakeUp();
        return;
    case NoRoom:
        // The wake-up stays pending, so that making threads post none: the
        // device's next report of bytes written resumes.
        waitingForRoom = true;
        return;
    case NothingPending:
        break;
    }
    wakeUpPending = false; // [round:flag]
    // A packet queued, or a first one dropped, after the last take but
    // before the flag was cleared saw a wake-up pending and posted none.
    if (rounds->anythingPending() && !wakeUpPending.exchange(true)) // [round:pending]
        courier->wakeUp();
}

void QHandOverDriver::resume()
{
    if (waitingForRoom)
        round();
}

void QHandOverDriver::handedOver(Outcome outcome)
{
    if (outcome == NoRoom)
        waitingForRoom = true;
    else if (waitingForRoom)
        round(); // leaves the wake-up flag as rounds expect it
}

void QHandOverDriver::watch(const QSinkHeld &, QIODevice *device)
{
    if (!device || device == watched)
        return;
    watched = device;
    // The courier is the context: the connections end with it, and it ends
    // only on this thread, never while the device is reporting. It holds
    // the rounds, which hold the driver, so that they never outlive what
    // they use.
    QHandOverDriver *const driver = this;
    QObject::connect(device, &QIODevice::bytesWritten, courier, [driver] { driver->resume(); });
    // Posted: the device is half destroyed when it says so.
    QObject::connect(device, &QObject::destroyed, courier, [driver] { driver->wakeUpAnew(); });
}

QT_END_NAMESPACE

// SPDX-License-Identifier: BSD-3-Clause
#include "handoverrig.h"
#include "ownedcopy.h"

#include <mutexlocker.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qcoreevent.h>
#include <QtCore/qdeadlinetimer.h>

#include <chrono>
#include <future>
#include <thread>

namespace {
const QEvent::Type runEvent = QEvent::Type(QEvent::registerEventType());
} // namespace

// The work, and the event that announces it, travel under a standard lock
// that ThreadSanitizer sees, and the event is read only under it. Qt's
// event queue, which it cannot see, carries the announcement, and is told
// to carry the runner itself, made on the thread that posts.
class WorkRunner : public QObject
{
public:
    // run gives false for an event that announces no work.
    explicit WorkRunner(std::function<bool(QEvent *)> run) : run(std::move(run)) {}

    void post(QEvent *event)
    {
        annotateHandOverFrom(this);
        QCoreApplication::postEvent(this, event);
    }

    bool event(QEvent *event) override
    {
        annotateHandOverTo(this);
        return run(event) || QObject::event(event);
    }

private:
    const std::function<bool(QEvent *)> run;
};

HandOverRig::HandOverRig() : HandOverRig(Options()) {}

HandOverRig::HandOverRig(const Options &options) : sinkDelayMs(options.sinkDelayMs)
{
    receiver = std::make_unique<WorkRunner>([this](QEvent *event) {
        std::function<void()> work;
        {
            const std::lock_guard<std::mutex> locker(mutex);
            if (event->type() != runEvent)
                return false;
            work = std::move(posted.front());
            posted.pop_front();
        }
        work();
        return true;
    });
    receiver->moveToThread(thread.qThread());
    QPacketHandOver::Pacing pacing;
    if (options.paced)
        pacing.room = [this] { return room.load(); };
    pacing.drain = [this](const QDeadlineTimer &deadline) {
        ++drainCount;
        std::function<void(const QDeadlineTimer &)> work;
        {
            const std::lock_guard<std::mutex> locker(mutex);
            work = drainWork;
        }
        if (work)
            work(deadline);
    };
    QPacketHandOver::History history{};
    if (options.historyCapacity > 0 || options.overflowWaitMs > 0)
        pacing.reading = [this] { return reading.load(); };
    if (options.historyCapacity > 0) {
        history.capacity = options.historyCapacity;
        history.end = [](quint64 kept, quint64 overwritten, qint64) {
            QByteArray end("end ");
            return end.append(QByteArray::number(kept)).append(' ').append(
                    QByteArray::number(overwritten));
        };
    }
    packetHandOver = std::make_unique<QPacketHandOver>(
            receiver.get(),
            [this](const QList<QByteArray> &packets, quint64 dropped, qint64 since) {
                sink(packets, dropped, since);
            },
            options.capacity, pacing, history, options.overflowWaitMs);
}

HandOverRig::~HandOverRig()
{
    releaseSink();
    releaseThread();
    // Before the thread, so that the hand-over's object goes with it.
    packetHandOver.reset();
    thread.stop();
}

void HandOverRig::post(std::function<void()> work)
{
    // Made before the lock is released, so that it is seen as made.
    QEvent *event = new QEvent(runEvent);
    {
        const std::lock_guard<std::mutex> locker(mutex);
        posted.push_back(std::move(work));
    }
    receiver->post(event);
}

void HandOverRig::sink(const QList<QByteArray> &packets, quint64 dropped, qint64 since)
{
    std::unique_lock<std::mutex> locker(mutex);
    ++got.calls;
    got.packets += ownedCopies(packets);
    if (dropped > 0) {
        got.packets += "dropped " + QByteArray::number(dropped);
        got.noticeTimes += since;
    }
    changed.notify_all();
    if (sinkDelayMs > 0) {
        locker.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(sinkDelayMs));
        locker.lock();
    }
    if (sinkHeld) {
        sinkInHold = true;
        changed.notify_all();
        changed.wait(locker, [this] { return !sinkHeld; });
        sinkInHold = false;
    }
}

HandOverRig::Received HandOverRig::received()
{
    const std::lock_guard<std::mutex> locker(mutex);
    // Lists of their own: shared, the sink's thread would reallocate the
    // lists' memory once this copy let go, and Qt reads the share count
    // without ordering that after this thread's last read of it.
    Received copy = got;
    copy.packets.detach();
    copy.noticeTimes.detach();
    return copy;
}

bool HandOverRig::waitForReceived(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> locker(mutex);
    return changed.wait_for(locker, std::chrono::milliseconds(timeoutMs),
                            [&] { return got.packets.size() >= count; });
}

void HandOverRig::holdSink()
{
    const std::lock_guard<std::mutex> locker(mutex);
    sinkHeld = true;
}

bool HandOverRig::waitUntilSinkHeld(int timeoutMs)
{
    std::unique_lock<std::mutex> locker(mutex);
    return changed.wait_for(locker, std::chrono::milliseconds(timeoutMs),
                            [this] { return sinkInHold; });
}

void HandOverRig::releaseSink()
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        sinkHeld = false;
    }
    changed.notify_all();
}

void HandOverRig::setRoom(qint64 bytes)
{
    room = bytes;
}

void HandOverRig::setReading(bool reading)
{
    this->reading = reading;
}

void HandOverRig::setDrain(std::function<void(const QDeadlineTimer &)> drain)
{
    const std::lock_guard<std::mutex> locker(mutex);
    drainWork = std::move(drain);
}

void HandOverRig::runOnHandOverThread(const std::function<void()> &work)
{
    std::promise<void> done;
    post([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void HandOverRig::holdThread()
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        threadHeld = true;
    }
    post([this] {
        std::unique_lock<std::mutex> locker(mutex);
        threadInHold = true;
        changed.notify_all();
        changed.wait(locker, [this] { return !threadHeld; });
        threadInHold = false;
    });
    std::unique_lock<std::mutex> locker(mutex);
    changed.wait(locker, [this] { return threadInHold; });
}

void HandOverRig::releaseThread()
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        threadHeld = false;
    }
    changed.notify_all();
}

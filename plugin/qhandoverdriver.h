// SPDX-License-Identifier: BSD-3-Clause
#ifndef QHANDOVERDRIVER_H
#define QHANDOVERDRIVER_H

#include <QtCore/qpointer.h>
#include <QtCore/qsharedpointer.h>

#include <atomic>
#include <functional>

QT_BEGIN_NAMESPACE

class QHandOverCourier;
class QIODevice;
class QSinkHeld;
class QThread;

// Runs the rounds of a hand-over on the thread it was started on: at most
// one wake-up pending at a time, and once woken, rounds until one finds
// nothing, so that the making threads post nothing while rounds find
// packets and the batches grow with the load. A round that finds no room
// waits for the watched device to report that it has written, or to go.
class QHandOverDriver
{
public:
    enum Outcome { HandedOver, NothingPending, NoRoom };
    // What the rounds hand over, on the driver's thread.
    class Rounds
    {
    public:
        virtual ~Rounds() = default;
        // Hands over what is pending, as far as the connection has room.
        virtual Outcome handOverRound() = 0;
        virtual bool anythingPending() const = 0;
    };

    // Rounds run on thread, in an object of ours that lives there and
    // holds rounds, so that a wake-up that reaches it after the owner has
    // gone still finds them. Once, before anything else.
    void start(const QSharedPointer<Rounds> &rounds, QThread *thread);
    // As the owner goes: the object goes in its thread, after any wake-up
    // already posted to it, or at once if that thread no longer runs.
    void retire();

    QThread *thread() const;
    bool isOnThread() const;
    bool isThreadRunning() const;

    // From any thread, after a packet or a first drop was queued: a round
    // comes, unless one is pending already.
    void wakeUpOnce()
    {
        if (!wakeUpPending.load() && !wakeUpPending.exchange(true)) // [enqueue:flag]
            postWakeUp();
    }
    // From any thread: a round of its own, even if one is pending, which may
    // be queued behind a long wait. A spare round finds the same as the one
    // it may meet, and ends.
    void wakeUpAnew();
    // Runs work on the driver's thread, after what was posted before; or
    // once ms have passed after that.
    void post(const std::function<void()> &work);
    void postAfter(int ms, const std::function<void()> &work);

    // On the driver's thread.
    void round();
    // A round that found no room looks again.
    void resume();
    // After a hand-over outside a round: one that found no room waits as a
    // round would, and one that was waiting goes on as a round.
    void handedOver(Outcome outcome);
    // The device behind the connection's room: its reports resume.
    void watch(const QSinkHeld &, QIODevice *device);

private:
    void postWakeUp();

    Rounds *rounds = nullptr;
    QHandOverCourier *courier = nullptr;
    alignas(64) std::atomic<bool> wakeUpPending{false};
    // The driver's thread only: a round found no room and waits to be
    // resumed by the device watched.
    bool waitingForRoom = false;
    QPointer<QIODevice> watched;
};

QT_END_NAMESPACE

#endif // QHANDOVERDRIVER_H

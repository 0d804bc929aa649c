// SPDX-License-Identifier: BSD-3-Clause
#ifndef HANDOVERRIG_H
#define HANDOVERRIG_H

#include "eventloopthread.h"

#include <qpackethandover.h>

#include <QtCore/qbytearraylist.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class WorkRunner;

// A hand-over on a thread of its own, with a sink that records what it is
// given and that the test can hold inside a call, and a connection whose
// room and sending the test decides. Standard locks, which ThreadSanitizer
// sees.
class HandOverRig
{
public:
    struct Options
    {
        qint64 capacity = QPacketHandOver::defaultCapacity;
        // Whether the hand-over asks the connection for room; it has none
        // while room is 0.
        bool paced = false;
        // How long each call of the sink takes, as a slow connection's.
        int sinkDelayMs = 0;
        // With a history, nobody reads until setReading(true); the end of
        // a history reads "end KEPT OVERWRITTEN".
        qint64 historyCapacity = 0;
        // How long a packet that may wait waits for room; then nobody
        // reads until setReading(true) either.
        int overflowWaitMs = 0;
    };
    // What the sink was given: a drop notice reads "dropped N".
    struct Received
    {
        QByteArrayList packets;
        QList<qint64> noticeTimes;
        int calls = 0;
    };

    HandOverRig();
    explicit HandOverRig(const Options &options);
    ~HandOverRig();

    QPacketHandOver &handOver() { return *packetHandOver; }

    Received received();
    // Until the sink has been given at least count packets and notices in
    // all; false after timeoutMs.
    bool waitForReceived(int count, int timeoutMs = 10000);

    // The sink's next call waits inside until released; false if no call
    // came within the bound.
    void holdSink();
    bool waitUntilSinkHeld(int timeoutMs = 10000);
    void releaseSink();

    // What the connection takes now; 0 keeps a paced hand-over waiting.
    void setRoom(qint64 bytes);
    // Whether anyone reads, with a history: a reader that comes is told
    // with endHistory(), one that goes with keepHistory().
    void setReading(bool reading);
    // Each drain, called when a wait for the last words has handed
    // everything over, runs this on the hand-over thread.
    void setDrain(std::function<void(const QDeadlineTimer &)> drain);
    int drains() const { return drainCount; }

    // Runs work on the hand-over thread and returns once it has.
    void runOnHandOverThread(const std::function<void()> &work);
    // Keeps the hand-over thread busy until released, so that what is
    // queued meanwhile waits.
    void holdThread();
    void releaseThread();

private:
    void sink(const QList<QByteArray> &packets, quint64 dropped, qint64 since);

    void post(std::function<void()> work);

    EventLoopThread thread;
    // Runs posted work on the thread; the hand-over's receiver.
    std::unique_ptr<WorkRunner> receiver;
    std::deque<std::function<void()>> posted;
    std::mutex mutex;
    std::condition_variable changed;
    Received got;
    bool sinkHeld = false;
    bool sinkInHold = false;
    bool threadHeld = false;
    bool threadInHold = false;
    const int sinkDelayMs;
    std::atomic<qint64> room{-1};
    std::atomic<bool> reading{false};
    std::atomic<int> drainCount{0};
    std::function<void(const QDeadlineTimer &)> drainWork;
    std::unique_ptr<QPacketHandOver> packetHandOver;
};

#endif // HANDOVERRIG_H

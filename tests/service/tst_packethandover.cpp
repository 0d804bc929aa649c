// SPDX-License-Identifier: BSD-3-Clause
#include "eventloopthread.h"
#include "handoverrig.h"
#include "joiningthread.h"
#include "ownedcopy.h"

#include <qpackethandover.h>

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qsemaphore.h>
#include <QtTest/QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class tst_PacketHandOver : public QObject
{
    Q_OBJECT

private slots:
    void destroyedAroundItsThreadsEnd_data();
    void destroyedAroundItsThreadsEnd();
    void queuedAsARoundFindsNothing();
    void queuedOnTheHandOverThreadBehindOlder_data();
    void queuedOnTheHandOverThreadBehindOlder();
    void lastWordsWaitForTheConnection_data();
    void lastWordsWaitForTheConnection();
    void lastWordsWhileTheQueueOverflows();
    void boundedByItsCapacity_data();
    void boundedByItsCapacity();
};

// Keeps its thread in a call until released, and then has it either leave
// its loop, with whatever was posted meanwhile still queued, or go on.
// Called by name, so that all Qt carries to the thread is its own, out of
// ThreadSanitizer's sight.
class Blocker : public QObject
{
    Q_OBJECT
public:
    QSemaphore busy;
    QSemaphore release;
    QSemaphore reached;
    std::atomic<bool> leaveLoop{false};

public slots:
    void block()
    {
        busy.release();
        release.acquire();
        if (leaveLoop)
            QThread::currentThread()->quit();
    }
    // Posted last: once it has run, everything posted before it has been
    // delivered.
    void mark() { reached.release(); }
};

enum ThreadEnd { GoesOn, EndsAfterwards, EndedBefore };
Q_DECLARE_METATYPE(ThreadEnd)

void tst_PacketHandOver::destroyedAroundItsThreadsEnd_data()
{
    QTest::addColumn<ThreadEnd>("threadEnd");
    QTest::newRow("thread busy, then delivers the wake-up") << GoesOn;
    QTest::newRow("thread busy, then ends") << EndsAfterwards;
    QTest::newRow("thread already ended") << EndedBefore;
}

// The hand-over's object in the receiver's thread outlives neither the
// hand-over nor that thread: whatever its thread is doing when the
// hand-over goes, and even if the thread ends with its events undelivered.
// A leak shows in the build with LeakSanitizer.
void tst_PacketHandOver::destroyedAroundItsThreadsEnd()
{
    QFETCH(ThreadEnd, threadEnd);
    EventLoopThread thread;
    Blocker receiver;
    receiver.leaveLoop = threadEnd != GoesOn;
    receiver.moveToThread(thread.qThread());
    QMetaObject::invokeMethod(&receiver, "block", Qt::QueuedConnection);
    receiver.busy.acquire();

    std::atomic<int> batches{0};
    auto handOver = std::make_unique<QPacketHandOver>(
            &receiver, [&](const QList<QByteArray> &, quint64, qint64) { ++batches; });
    QVERIFY(handOver->enqueue(QByteArrayLiteral("packet")));
    QVERIFY(handOver->hasPending());

    if (threadEnd == EndedBefore) {
        receiver.release.release();
        thread.stop();
        handOver.reset();
    } else {
        handOver.reset();
        QMetaObject::invokeMethod(&receiver, "mark", Qt::QueuedConnection);
        receiver.release.release();
        if (threadEnd == GoesOn)
            receiver.reached.acquire();
        thread.stop();
    }
    // Neither the wake-up, delivered or not, nor anything else reached the
    // sink once the hand-over had gone.
    QCOMPARE(batches.load(), 0);
}

void tst_PacketHandOver::queuedAsARoundFindsNothing()
{
    // A round that finds nothing ends by clearing the flag that keeps
    // making threads from posting wake-ups. A packet queued after its take
    // and before that, while a wait for the last words drains the
    // connection, saw a wake-up pending and posted none: the round must
    // still see it, or it waits for a next message that may never come.
    EventLoopThread thread;
    QObject receiver;
    receiver.moveToThread(thread.qThread());
    // Standard types, which ThreadSanitizer sees synchronise.
    std::mutex mutex;
    std::condition_variable arrived;
    QList<QByteArray> received;
    std::atomic<int> drains{0};
    std::atomic<bool> queued{false};
    QPacketHandOver *handOver = nullptr;
    QPacketHandOver::Pacing pacing;
    pacing.drain = [&](const QDeadlineTimer &) {
        if (++drains == 1)
            JoiningThread([&] { queued = handOver->enqueue(QByteArrayLiteral("late")); });
    };
    QPacketHandOver lateHandOver(
            &receiver,
            [&](const QList<QByteArray> &packets, quint64, qint64) {
                {
                    const std::lock_guard<std::mutex> locker(mutex);
                    received += ownedCopies(packets);
                }
                arrived.notify_all();
            },
            QPacketHandOver::defaultCapacity, pacing);
    handOver = &lateHandOver;

    QVERIFY(lateHandOver.waitUntilHandedOver(10000));
    QCOMPARE(drains.load(), 1);
    QVERIFY(queued.load());
    std::unique_lock<std::mutex> locker(mutex);
    QVERIFY2(arrived.wait_for(locker, std::chrono::seconds(5), [&] { return !received.isEmpty(); }),
             "the packet queued during the drain was never handed over");
    QCOMPARE(received, QList<QByteArray>{QByteArrayLiteral("late")});
}

void tst_PacketHandOver::queuedOnTheHandOverThreadBehindOlder_data()
{
    QTest::addColumn<qint64>("room");
    QTest::addColumn<int>("handedAtOnce");
    // Packets of 100 bytes; a batch takes packets until it has the room.
    QTest::newRow("connection behind") << qint64(0) << 0;
    QTest::newRow("room for two") << qint64(150) << 2;
    QTest::newRow("no limit") << qint64(-1) << 4;
}

void tst_PacketHandOver::queuedOnTheHandOverThreadBehindOlder()
{
    // As the service does with a message logged on the hand-over thread:
    // what other threads queued goes first, as far as the connection has
    // room, and the message then waits behind the rest.
    QFETCH(qint64, room);
    QFETCH(int, handedAtOnce);
    HandOverRig::Options options;
    options.paced = true;
    HandOverRig rig(options);
    rig.setRoom(room);
    QByteArrayList expected;
    for (int i = 0; i < 4; ++i)
        expected += QByteArray("older ") + QByteArray::number(i) + QByteArray(93, '.');
    expected += QByteArray("own") + QByteArray(97, '.');
    int refused = 0;
    int handed = -1;
    rig.runOnHandOverThread([&] {
        // Queued by another thread while this one is busy: their round
        // waits behind this call.
        JoiningThread([&] {
            for (int i = 0; i < 4; ++i)
                refused += rig.handOver().enqueue(expected.at(i)) ? 0 : 1;
        });
        rig.handOver().handOverPending(QPacketHandOver::Paced);
        handed = rig.received().packets.size();
        refused += rig.handOver().enqueue(expected.last()) ? 0 : 1;
    });
    QCOMPARE(refused, 0);
    QCOMPARE(handed, handedAtOnce);
    rig.setRoom(-1);
    rig.handOver().resume();
    QVERIFY(rig.waitForReceived(expected.size()));
    QVERIFY(rig.handOver().waitUntilHandedOver(10000));
    QCOMPARE(rig.received().packets, expected);
}

void tst_PacketHandOver::lastWordsWaitForTheConnection_data()
{
    QTest::addColumn<bool>("queued");
    QTest::addColumn<int>("writtenAfterMs");
    QTest::addColumn<int>("timeoutMs");
    // At exit() the queue may be empty while the socket still holds the
    // last batches: the wait covers what it has yet to write.
    QTest::newRow("queue empty, socket behind") << false << 100 << 10000;
    QTest::newRow("packets queued, socket behind") << true << 100 << 10000;
    // A socket that writes nothing keeps the application no longer than
    // the wait's bound.
    QTest::newRow("queue empty, socket stalled") << false << -1 << 300;
    QTest::newRow("packets queued, socket stalled") << true << -1 << 300;
}

void tst_PacketHandOver::lastWordsWaitForTheConnection()
{
    QFETCH(bool, queued);
    QFETCH(int, writtenAfterMs);
    QFETCH(int, timeoutMs);
    HandOverRig::Options options;
    options.paced = true;
    HandOverRig rig(options);
    // The sink's batches went; the socket writes them within writtenAfterMs,
    // or not at all, and says so.
    std::atomic<bool> written{false};
    std::atomic<int> packetsAtDrain{-1};
    rig.setDrain([&](const QDeadlineTimer &deadline) {
        packetsAtDrain = rig.received().packets.size();
        const QDeadlineTimer socket = writtenAfterMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                         : QDeadlineTimer(writtenAfterMs);
        while (!socket.hasExpired() && !deadline.hasExpired())
            QThread::msleep(1);
        written = socket.hasExpired();
    });
    if (queued)
        QVERIFY(rig.handOver().enqueue(QByteArrayLiteral("last")));
    const QDeadlineTimer bound(timeoutMs + 5000);
    const bool handedOver = rig.handOver().waitUntilHandedOver(timeoutMs);
    QVERIFY2(!bound.hasExpired(), "the wait went past its bound");
    QCOMPARE(rig.drains(), 1);
    // The sink had the packets before the connection was drained.
    QCOMPARE(packetsAtDrain.load(), queued ? 1 : 0);
    if (writtenAfterMs >= 0) {
        QVERIFY(handedOver);
        QVERIFY2(written, "the wait ended before the socket had written");
    } else {
        QVERIFY(!written);
    }
}

void tst_PacketHandOver::lastWordsWhileTheQueueOverflows()
{
    // Threads go on overflowing a small queue while a wait for the last
    // words hands over: it ends once what was queued before it has gone,
    // not once the threads stop, though a gap follows every take.
    HandOverRig::Options options;
    options.capacity = 4096;
    options.sinkDelayMs = 1;
    HandOverRig rig(options);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<JoiningThread> flooding;
    // Stopped, and then joined, on every way out.
    const auto stopFlooding = qScopeGuard([&] { stop = true; });
    for (int t = 0; t < 4; ++t) {
        flooding.emplace_back([&] {
            while (!stop)
                refused += rig.handOver().enqueue(QByteArray(64, 'f')) ? 0 : 1;
        });
    }
    QTRY_VERIFY_WITH_TIMEOUT(refused > 0, 10000);
    QVERIFY(rig.handOver().enqueue(QByteArrayLiteral("last"), QPacketHandOver::Unbounded));
    QVERIFY(rig.handOver().waitUntilHandedOver(10000));
    QVERIFY(rig.received().packets.contains(QByteArrayLiteral("last")));
}

void tst_PacketHandOver::boundedByItsCapacity_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QVector<int>>("sizes");
    QTest::addColumn<QVector<bool>>("accepted");

    // A packet is counted with what it would add: the queue holds at most
    // its capacity, however empty it was before.
    QTest::newRow("filled exactly, then one byte more")
        << 12 << QVector<int>{4, 4, 4, 1} << QVector<bool>{true, true, true, false};
    QTest::newRow("larger than all of it, into an empty queue")
        << 8 << QVector<int>{9, 8} << QVector<bool>{false, true};
    QTest::newRow("a smaller one fits after one that did not")
        << 10 << QVector<int>{6, 5, 4} << QVector<bool>{true, false, true};
}

void tst_PacketHandOver::boundedByItsCapacity()
{
    QFETCH(int, capacity);
    QFETCH(QVector<int>, sizes);
    QFETCH(QVector<bool>, accepted);

    // The receiver's thread is kept busy: no round takes anything while the
    // packets are offered.
    EventLoopThread thread;
    Blocker receiver;
    // Stored, as ThreadSanitizer sees a store reach the thread, and not the
    // constructor's write.
    receiver.leaveLoop = false;
    receiver.moveToThread(thread.qThread());
    QMetaObject::invokeMethod(&receiver, "block", Qt::QueuedConnection);
    receiver.busy.acquire();

    std::mutex mutex;
    QList<QByteArray> received;
    quint64 dropped = 0;
    QPacketHandOver handOver(
            &receiver,
            [&](const QList<QByteArray> &packets, quint64 lost, qint64) {
                const std::lock_guard<std::mutex> locker(mutex);
                received += ownedCopies(packets);
                dropped += lost;
            },
            capacity);
    QVector<bool> took;
    QList<QByteArray> kept;
    for (int i = 0; i < sizes.size(); ++i) {
        const QByteArray packet(sizes.at(i), char('a' + i));
        took.append(handOver.enqueue(packet));
        if (took.last())
            kept.append(packet);
    }
    // Compared once the thread is free again, so that a failure does not
    // leave it blocked for good.
    receiver.release.release();
    QCOMPARE(took, accepted);
    QVERIFY(handOver.waitUntilHandedOver(10000));
    const std::lock_guard<std::mutex> locker(mutex);
    QCOMPARE(received, kept);
    QCOMPARE(dropped, quint64(accepted.count(false)));
}

QTEST_GUILESS_MAIN(tst_PacketHandOver)
#include "tst_packethandover.moc"

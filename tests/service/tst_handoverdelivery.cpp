// SPDX-License-Identifier: BSD-3-Clause
#include "handoverrig.h"
#include "joiningthread.h"

#include <packetchunk.h>
#include <threadshard.h>

#include <QtCore/qdeadlinetimer.h>
#include <QtTest/QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// What the hand-over gives its sink, straight from the threads that queue
// packets, on a thread of its own: every packet whole and in order, what was
// dropped told where it was dropped, and nothing left behind by a discard.
class tst_HandOverDelivery : public QObject
{
    Q_OBJECT

private slots:
    void packetsOfEverySizeArriveWhole_data();
    void packetsOfEverySizeArriveWhole();
    void threadsSharingAShardKeepTheirOrder();
    void orderAcrossThreads_data();
    void orderAcrossThreads();
    void dropNoticeSitsAtTheGap_data();
    void dropNoticeSitsAtTheGap();
    void dropNoticeWithNothingQueued();
    void dropsOfTwoThreadsToldWithTheFirstTime();
    void discardRacingEnqueues();
    void waitsForRoomOnlyWhereItCannotHang_data();
    void waitsForRoomOnlyWhereItCannotHang();
};

namespace {
// A packet that says which thread queued it and as which of its packets,
// as "thread.index:", filled after that with letters that differ from
// packet to packet: one written over by another, or cut, does not compare
// equal.
constexpr int smallestNumbered = 16;

QByteArray numbered(int thread, int index, int size)
{
    QByteArray packet = QByteArray::number(thread) + '.' + QByteArray::number(index) + ':';
    const int start = packet.size();
    packet.resize(qMax(size, smallestNumbered));
    for (int i = start; i < packet.size(); ++i)
        packet[i] = char('a' + (thread * 131 + index * 7 + i) % 26);
    return packet;
}

int threadOf(const QByteArray &packet)
{
    const int dot = packet.indexOf('.');
    bool ok = false;
    const int thread = dot > 0 ? packet.left(dot).toInt(&ok) : -1;
    return ok ? thread : -1;
}

int indexOf(const QByteArray &packet)
{
    const int dot = packet.indexOf('.');
    const int colon = packet.indexOf(':');
    bool ok = false;
    const int index = dot > 0 && colon > dot ? packet.mid(dot + 1, colon - dot - 1).toInt(&ok) : -1;
    return ok ? index : -1;
}

// Lets threads start together, so that their packets interleave.
class StartLine
{
public:
    explicit StartLine(int threads) : waiting(threads) {}
    void arrive()
    {
        std::unique_lock<std::mutex> locker(mutex);
        if (--waiting == 0)
            all.notify_all();
        else
            all.wait(locker, [this] { return waiting == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable all;
    int waiting;
};

// Each thread queues perThread packets, of the size that size gives for
// its index, all started together; joined before it returns.
void queueFromThreads(QPacketHandOver &handOver, int threads, int perThread,
                      const std::function<int(int)> &size, std::atomic<int> *refused)
{
    StartLine start(threads);
    std::vector<JoiningThread> queuing;
    for (int t = 0; t < threads; ++t) {
        queuing.emplace_back([&, t] {
            start.arrive();
            for (int i = 0; i < perThread; ++i) {
                if (!handOver.enqueue(numbered(t, i, size(i))))
                    ++*refused;
            }
        });
    }
}

// Every thread's packets, exactly as queued and in its order; empty if all
// are.
QString misdelivered(const QByteArrayList &packets, int threads, int perThread,
                     const std::function<int(int)> &size)
{
    QVector<int> next(threads, 0);
    for (const QByteArray &packet : packets) {
        const int thread = threadOf(packet);
        if (thread < 0 || thread >= threads)
            return QStringLiteral("a packet of no thread: %1")
                    .arg(QString::fromLatin1(packet.left(40).toHex()));
        const int index = next[thread]++;
        if (packet != numbered(thread, index, size(index)))
            return QStringLiteral("thread %1's packet %2 (of %3 bytes) arrived as its "
                                  "packet %4, of %5 bytes")
                    .arg(thread)
                    .arg(index)
                    .arg(size(index))
                    .arg(indexOf(packet))
                    .arg(packet.size());
    }
    for (int t = 0; t < threads; ++t) {
        if (next[t] != perThread)
            return QStringLiteral("%1 of thread %2's %3 packets arrived")
                    .arg(next[t])
                    .arg(t)
                    .arg(perThread);
    }
    return QString();
}

// Queues from the threads, none refused, and waits for every packet:
// empty if all arrived as queued, else what went wrong.
QString queuedAndDelivered(HandOverRig *rig, int threads, int perThread,
                           const std::function<int(int)> &size)
{
    std::atomic<int> refused{0};
    queueFromThreads(rig->handOver(), threads, perThread, size, &refused);
    if (refused > 0)
        return QStringLiteral("%1 packets refused").arg(refused.load());
    if (!rig->waitForReceived(threads * perThread))
        return QStringLiteral("%1 of %2 packets arrived")
                .arg(rig->received().packets.size())
                .arg(threads * perThread);
    return misdelivered(rig->received().packets, threads, perThread, size);
}
} // namespace

enum Sizes { AroundAChunk, AroundTwoChunks, Small, AtAChunksEnd };
Q_DECLARE_METATYPE(Sizes)

namespace {
constexpr int sizesPerThread = 200;

int sizeOf(Sizes sizes, int index)
{
    switch (sizes) {
    case AroundAChunk:
        return int(chunkCapacity) - sizesPerThread / 2 + index;
    case AroundTwoChunks:
        return 2 * int(chunkCapacity) - sizesPerThread / 2 + index;
    case Small:
        return smallestNumbered + index;
    case AtAChunksEnd:
        break;
    }
    // Pairs: the first leaves a fresh chunk some bytes short of full, the
    // second takes those bytes less a few, so that with the header its
    // packet carries it fits or overflows by a byte or more.
    const int pair = index / 2;
    const int left = 100 + pair % 7;
    return index % 2 == 0 ? int(chunkCapacity) - left : left - pair % 32;
}
} // namespace

void tst_HandOverDelivery::packetsOfEverySizeArriveWhole_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<Sizes>("sizes");
    QTest::addColumn<bool>("reserved");
    // Packets are written back to back into chunks, each behind a header of
    // its own, and end wherever they may in one: sizes of every remainder
    // around a chunk's end, and beyond a chunk. In memory made resident the
    // chunks lie side by side, and a packet written past its chunk is
    // overwritten by the next packet, of its own thread or another's.
    QTest::newRow("one thread, around a chunk") << 1 << AroundAChunk << false;
    QTest::newRow("four threads, around a chunk") << 4 << AroundAChunk << false;
    QTest::newRow("four threads, around a chunk, memory reserved") << 4 << AroundAChunk << true;
    QTest::newRow("four threads, around two chunks, memory reserved")
            << 4 << AroundTwoChunks << true;
    QTest::newRow("four threads, small ones, memory reserved") << 4 << Small << true;
    QTest::newRow("one thread, at a chunk's end") << 1 << AtAChunksEnd << false;
    QTest::newRow("one thread, at a chunk's end, memory reserved") << 1 << AtAChunksEnd << true;
    QTest::newRow("four threads, at a chunk's end, memory reserved") << 4 << AtAChunksEnd << true;
}

void tst_HandOverDelivery::packetsOfEverySizeArriveWhole()
{
    QFETCH(int, threads);
    QFETCH(Sizes, sizes);
    QFETCH(bool, reserved);
    const auto size = [sizes](int index) { return sizeOf(sizes, index); };
    // Room for all of them, however late the hand-over's thread takes them.
    HandOverRig::Options options;
    options.capacity = 0;
    for (int i = 0; i < sizesPerThread; ++i)
        options.capacity += qint64(threads) * size(i);
    HandOverRig rig(options);
    if (reserved)
        rig.handOver().reserveMemory();
    const QString problem = queuedAndDelivered(&rig, threads, sizesPerThread, size);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void tst_HandOverDelivery::threadsSharingAShardKeepTheirOrder()
{
    // More threads than shards: two of them, at least, append to the same
    // shard's chunks, under its lock, at the same time.
    const int threads = threadShardCount + 16;
    const int perThread = 300;
    HandOverRig rig;
    const auto size = [](int index) { return 20 + index * 37 % 400; };
    const QString problem = queuedAndDelivered(&rig, threads, perThread, size);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void tst_HandOverDelivery::orderAcrossThreads_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("sinkDelayMs");
    QTest::addColumn<int>("capacity");
    QTest::newRow("four threads") << 4 << 0 << int(QPacketHandOver::defaultCapacity);
    // Batches grow behind a slow sink, and packets arrive in a shard while
    // one queued before them in another is still on its way.
    QTest::newRow("four threads, a sink that stalls")
            << 4 << 2 << int(QPacketHandOver::defaultCapacity);
    QTest::newRow("eight threads, a sink that stalls")
            << 8 << 2 << int(QPacketHandOver::defaultCapacity);
    // And where the queue runs full, what is kept keeps its order.
    QTest::newRow("four threads, a sink that stalls, a small queue") << 4 << 2 << 8192;
}

void tst_HandOverDelivery::orderAcrossThreads()
{
    // Each packet is queued under one lock, with its place in the order
    // taken there: the program orders them all, and so must the hand-over,
    // across threads and shards.
    QFETCH(int, threads);
    QFETCH(int, sinkDelayMs);
    QFETCH(int, capacity);
    HandOverRig::Options options;
    options.capacity = capacity;
    options.sinkDelayMs = sinkDelayMs;
    HandOverRig rig(options);
    const int total = 20000;
    std::mutex order;
    int next = 0;
    std::atomic<quint64> refused{0};
    {
        StartLine start(threads);
        std::vector<JoiningThread> queuing;
        for (int t = 0; t < threads; ++t) {
            queuing.emplace_back([&, t] {
                start.arrive();
                for (;;) {
                    const std::lock_guard<std::mutex> locker(order);
                    if (next == total)
                        return;
                    if (!rig.handOver().enqueue(numbered(t, next, 16 + next % 90)))
                        ++refused;
                    ++next;
                }
            });
        }
    }
    QVERIFY(rig.handOver().waitUntilHandedOver(10000));
    const QByteArrayList packets = rig.received().packets;
    int last = -1;
    quint64 kept = 0;
    quint64 reported = 0;
    for (const QByteArray &packet : packets) {
        if (packet.startsWith("dropped ")) {
            reported += packet.mid(8).toULongLong();
            continue;
        }
        const int index = indexOf(packet);
        QVERIFY2(index > last, qPrintable(QStringLiteral("%1 after %2").arg(index).arg(last)));
        QCOMPARE(packet, numbered(threadOf(packet), index, 16 + index % 90));
        last = index;
        ++kept;
    }
    QCOMPARE(reported, refused.load());
    QCOMPARE(kept + reported, quint64(total));
}

enum Filling { WhileTheThreadIsBusy, WhileTheSinkHoldsABatch, WhileTheConnectionIsBehind };
Q_DECLARE_METATYPE(Filling)
enum Closing { ByAPacketAfter, ByAWaitForTheLastWords };
Q_DECLARE_METATYPE(Closing)

void tst_HandOverDelivery::dropNoticeSitsAtTheGap_data()
{
    QTest::addColumn<Filling>("filling");
    QTest::addColumn<Closing>("closing");
    QTest::newRow("queue full behind a busy thread") << WhileTheThreadIsBusy << ByAPacketAfter;
    // The batch before was taken whole: what fills the queue again comes
    // before the notice, which must not go ahead of it.
    QTest::newRow("queue full behind a batch in the sink")
            << WhileTheSinkHoldsABatch << ByAPacketAfter;
    // A fatal message, unbounded, waited for: handed over in the same wait,
    // after the notice, and last.
    // The connection takes a few, and the queue has room again while the
    // rest before the gap still waits: what it takes then comes after the
    // notice, not in the same batch before it.
    QTest::newRow("queue full behind the connection")
            << WhileTheConnectionIsBehind << ByAPacketAfter;
    QTest::newRow("queue full behind a busy thread, then the last words")
            << WhileTheThreadIsBusy << ByAWaitForTheLastWords;
    QTest::newRow("queue full behind a batch in the sink, then the last words")
            << WhileTheSinkHoldsABatch << ByAWaitForTheLastWords;
    QTest::newRow("queue full behind the connection, then the last words")
            << WhileTheConnectionIsBehind << ByAWaitForTheLastWords;
}

void tst_HandOverDelivery::dropNoticeSitsAtTheGap()
{
    QFETCH(Filling, filling);
    QFETCH(Closing, closing);
    const int packetSize = 100;
    HandOverRig::Options options;
    options.capacity = 10 * packetSize;
    options.paced = filling == WhileTheConnectionIsBehind;
    HandOverRig rig(options);
    rig.setRoom(0);

    QByteArrayList expected{numbered(0, 0, packetSize)};
    if (filling == WhileTheSinkHoldsABatch) {
        rig.holdSink();
        QVERIFY(rig.handOver().enqueue(expected.first()));
        QVERIFY(rig.waitUntilSinkHeld());
    } else if (filling == WhileTheThreadIsBusy) {
        rig.holdThread();
        QVERIFY(rig.handOver().enqueue(expected.first()));
    } else {
        QVERIFY(rig.handOver().enqueue(expected.first()));
    }
    // The first drop is in the call that fails: the notice's time lies
    // between the last packet kept and the next.
    int index = 1;
    qint64 beforeFirstDrop = 0;
    for (;; ++index) {
        beforeFirstDrop = QDeadlineTimer::current().deadlineNSecs();
        if (!rig.handOver().enqueue(numbered(0, index, packetSize)))
            break;
        expected += numbered(0, index, packetSize);
    }
    const qint64 afterFirstDrop = QDeadlineTimer::current().deadlineNSecs();
    QVERIFY(index > 2);
    const int dropped = 4;
    for (int i = 1; i < dropped; ++i)
        QVERIFY(!rig.handOver().enqueue(numbered(0, index + i, packetSize)));
    expected += "dropped " + QByteArray::number(dropped);
    const QByteArray last = numbered(1, 0, packetSize);
    expected += last;
    const auto queueLast = [&] {
        return rig.handOver().enqueue(last, closing == ByAWaitForTheLastWords
                                                    ? QPacketHandOver::Unbounded
                                                    : QPacketHandOver::Bounded);
    };
    if (filling == WhileTheConnectionIsBehind) {
        // A batch of three, held in the sink; the last is queued behind the
        // rest.
        rig.setRoom(3 * packetSize);
        rig.holdSink();
        rig.handOver().resume();
        QVERIFY(rig.waitUntilSinkHeld());
        QVERIFY(queueLast());
        rig.setRoom(-1);
        rig.releaseSink();
    } else {
        rig.releaseSink();
        rig.releaseThread();
        // Once the queue has room again.
        QVERIFY(rig.waitForReceived(expected.size() - 1));
        QVERIFY(queueLast());
    }
    if (closing == ByAPacketAfter)
        QVERIFY(rig.waitForReceived(expected.size()));
    else
        QVERIFY(rig.handOver().waitUntilHandedOver(10000));
    const HandOverRig::Received received = rig.received();
    QCOMPARE(received.packets, expected);
    QCOMPARE(received.noticeTimes.size(), 1);
    QVERIFY(received.noticeTimes.first() >= beforeFirstDrop);
    QVERIFY(received.noticeTimes.first() <= afterFirstDrop);
}

void tst_HandOverDelivery::dropNoticeWithNothingQueued()
{
    // A packet larger than the whole queue is dropped with nothing queued:
    // no round is coming for anything else, and the notice must not wait
    // for a next packet.
    HandOverRig::Options options;
    options.capacity = 1000;
    HandOverRig rig(options);
    QVERIFY(!rig.handOver().enqueue(numbered(0, 0, 2000)));
    QVERIFY2(rig.waitForReceived(1), "no drop notice");
    QCOMPARE(rig.received().packets, QByteArrayList{"dropped 1"});
    QVERIFY(!rig.handOver().hasPending());
}

// Drops of two threads, each in a shard of its own, with no packet between
// them: one notice, with the time of the first.
void tst_HandOverDelivery::dropsOfTwoThreadsToldWithTheFirstTime()
{
    HandOverRig::Options options;
    options.capacity = 1000;
    HandOverRig rig(options);
    rig.holdThread();
    QVERIFY(rig.handOver().enqueue(QByteArray(900, 'a')));
    qint64 afterFirstDrop = 0;
    std::thread first([&] {
        QVERIFY(!rig.handOver().enqueue(QByteArray(200, 'b')));
        afterFirstDrop = QDeadlineTimer::current().deadlineNSecs();
    });
    first.join();
    QTest::qSleep(50);
    std::thread second([&] { QVERIFY(!rig.handOver().enqueue(QByteArray(200, 'c'))); });
    second.join();
    rig.releaseThread();
    QVERIFY(rig.waitForReceived(2));
    QVERIFY(rig.handOver().enqueue("after"));
    QVERIFY(rig.waitForReceived(3));
    const HandOverRig::Received received = rig.received();
    QCOMPARE(received.packets, (QByteArrayList{QByteArray(900, 'a'), "dropped 2", "after"}));
    QCOMPARE(received.noticeTimes.size(), 1);
    QVERIFY(received.noticeTimes.first() <= afterFirstDrop);
}

void tst_HandOverDelivery::discardRacingEnqueues()
{
    // Discards while threads queue, and while the queue runs full: neither a
    // packet nor a byte of the queue's count may be lost or handed over
    // twice, nor may a drop be reported that a discard had taken.
    const int packetSize = 64;
    const int capacity = 256 * packetSize;
    HandOverRig::Options options;
    options.capacity = capacity;
    options.sinkDelayMs = 1;
    HandOverRig rig(options);
    const int threads = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};
    {
        std::vector<JoiningThread> queuing;
        for (int t = 0; t < threads; ++t) {
            queuing.emplace_back([&, t] {
                for (int i = 0; !stop; ++i) {
                    rig.handOver().enqueue(numbered(t, i, packetSize));
                    ++queued;
                }
            });
        }
        // Stopped, and then joined, on every way out.
        const auto stopQueuing = qScopeGuard([&] { stop = true; });
        for (int d = 0; d < 300; ++d) {
            const int before = queued;
            const QDeadlineTimer deadline(10000);
            while (queued <= before + threads && !deadline.hasExpired())
                std::this_thread::yield();
            QVERIFY2(!deadline.hasExpired(), "the threads did not get on");
            rig.handOver().discardPending();
        }
    }
    rig.handOver().discardPending();
    QVERIFY(rig.handOver().waitUntilHandedOver(10000));
    QVERIFY(!rig.handOver().hasPending());

    // What arrived kept each thread's order, once each.
    const QByteArrayList raced = rig.received().packets;
    QVector<int> last(threads, -1);
    for (const QByteArray &packet : raced) {
        if (packet.startsWith("dropped "))
            continue;
        const int thread = threadOf(packet);
        QVERIFY(thread >= 0 && thread < threads);
        QVERIFY2(indexOf(packet) > last[thread], qPrintable(QStringLiteral("thread %1: %2 after %3")
                                                                    .arg(thread)
                                                                    .arg(indexOf(packet))
                                                                    .arg(last[thread])));
        QCOMPARE(packet, numbered(thread, indexOf(packet), packetSize));
        last[thread] = indexOf(packet);
    }

    // The queue counts from nothing again: it takes exactly its capacity,
    // and reports the one packet beyond, after the rest.
    rig.holdThread();
    QByteArrayList expected;
    for (int i = 0; i < capacity / packetSize; ++i) {
        expected += numbered(threads, i, packetSize);
        QVERIFY2(rig.handOver().enqueue(expected.last()), qPrintable(QString::number(i)));
    }
    QVERIFY(!rig.handOver().enqueue(numbered(threads, capacity / packetSize, packetSize)));
    expected += "dropped 1";
    rig.releaseThread();
    QVERIFY(rig.waitForReceived(raced.size() + expected.size()));
    QCOMPARE(rig.received().packets.mid(raced.size()), expected);
}

QTEST_GUILESS_MAIN(tst_HandOverDelivery)
void tst_HandOverDelivery::waitsForRoomOnlyWhereItCannotHang_data()
{
    QTest::addColumn<bool>("onHandOverThread");
    QTest::addColumn<bool>("reading");
    QTest::addColumn<bool>("waits");
    QTest::newRow("a logging thread") << false << true << true;
    QTest::newRow("the hand-over thread") << true << true << false;
    QTest::newRow("nobody reads") << false << false << false;
}

// A full queue that nothing drains: a packet that may wait does so for the
// bound, then drops, but never on the thread that would make the room, nor
// while nobody reads, when no room comes.
void tst_HandOverDelivery::waitsForRoomOnlyWhereItCannotHang()
{
    QFETCH(bool, onHandOverThread);
    QFETCH(bool, reading);
    QFETCH(bool, waits);
    const int boundMs = 300;
    HandOverRig::Options options;
    options.capacity = 100;
    options.paced = true;
    options.overflowWaitMs = boundMs;
    HandOverRig rig(options);
    rig.setRoom(0);
    rig.setReading(reading);
    QVERIFY(rig.handOver().enqueue(QByteArray(100, 'a')));
    bool queued = true;
    QElapsedTimer timer;
    const auto offer = [&] {
        timer.start();
        queued = rig.handOver().enqueue(QByteArray(10, 'b'), QPacketHandOver::MayWait);
    };
    if (onHandOverThread)
        rig.runOnHandOverThread(offer);
    else
        offer();
    const qint64 tookMs = timer.elapsed();
    QVERIFY(!queued);
    if (waits)
        QVERIFY2(tookMs >= boundMs - 10, qPrintable(QString::number(tookMs)));
    else
        QVERIFY2(tookMs < boundMs / 2, qPrintable(QString::number(tookMs)));
    rig.setReading(true);
    rig.setRoom(-1);
    rig.handOver().resume();
    QVERIFY(rig.waitForReceived(2));
    QCOMPARE(rig.received().packets.value(1), QByteArray("dropped 1"));
}

#include "tst_handoverdelivery.moc"

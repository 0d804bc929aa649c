// SPDX-License-Identifier: BSD-3-Clause
#include "handoverrig.h"
#include "joiningthread.h"

#include <historysize.h>
#include <qpackethandover.h>

#include <QtTest/QtTest>

#include <atomic>
#include <vector>

// What is queued while nobody reads is kept, within the history's size, for
// the reader that comes: first what was kept, then its end, then what
// follows, with nothing lost or sent twice where the two meet.
class tst_HandOverHistory : public QObject
{
    Q_OBJECT

private slots:
    void newestKeptUntilAReaderComes_data();
    void newestKeptUntilAReaderComes();
    void packetLargerThanTheHistory();
    void emptyHistoryPendingUntilItsEnd();
    void seamWhileThreadsQueue_data();
    void seamWhileThreadsQueue();
    void nextReaderGetsWhatCameBetween_data();
    void nextReaderGetsWhatCameBetween();
    void sizes_data();
    void sizes();
};

namespace {
QByteArray numbered(const char *prefix, int index)
{
    return prefix + QByteArray::number(index).rightJustified(5, '0');
}

// Until the last packet that the sink was given is this one.
bool waitForLast(HandOverRig &rig, const QByteArray &packet)
{
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        const QByteArrayList packets = rig.received().packets;
        if (!packets.isEmpty() && packets.last() == packet)
            return true;
        rig.waitForReceived(packets.size() + 1, 100);
    }
    return false;
}

// The packets of the history's end, with their places.
QList<int> endsIn(const QByteArrayList &packets)
{
    QList<int> places;
    for (int i = 0; i < packets.size(); ++i) {
        if (packets.at(i).startsWith("end "))
            places << i;
    }
    return places;
}
} // namespace

void tst_HandOverHistory::newestKeptUntilAReaderComes_data()
{
    QTest::addColumn<qint64>("capacity");
    QTest::addColumn<int>("logged");
    QTest::newRow("nothing logged") << qint64(1024) << 0;
    QTest::newRow("all of it fits") << qint64(1024) << 100;
    QTest::newRow("the oldest give way") << qint64(1024) << 1000;
    QTest::newRow("many times over") << qint64(4096) << 50000;
}

void tst_HandOverHistory::newestKeptUntilAReaderComes()
{
    QFETCH(qint64, capacity);
    QFETCH(int, logged);
    HandOverRig::Options options;
    options.historyCapacity = capacity;
    HandOverRig rig(options);
    for (int i = 0; i < logged; ++i)
        QVERIFY(rig.handOver().enqueue(numbered("p", i)));
    rig.setReading(true);
    rig.handOver().endHistory();
    QVERIFY(rig.handOver().enqueue("live"));
    QVERIFY(waitForLast(rig, "live"));

    const QByteArrayList packets = rig.received().packets;
    QCOMPARE(endsIn(packets), QList<int>{int(packets.size()) - 2});
    const int kept = int(packets.size()) - 2;
    QCOMPARE(packets.at(kept), QByteArray("end ").append(QByteArray::number(kept)).append(' ').append(
                                       QByteArray::number(logged - kept)));
    // The newest, in order and without a hole.
    for (int i = 0; i < kept; ++i)
        QCOMPARE(packets.at(i), numbered("p", logged - kept + i));
    const qint64 packetSize = numbered("p", 0).size();
    QVERIFY(kept * packetSize <= capacity);
    // Not much less than the size asked for is kept, either.
    if (logged * packetSize > capacity)
        QVERIFY2(kept * packetSize >= capacity * 3 / 4, QByteArray::number(kept));
}

void tst_HandOverHistory::packetLargerThanTheHistory()
{
    HandOverRig::Options options;
    options.historyCapacity = 64;
    HandOverRig rig(options);
    for (int i = 0; i < 3; ++i)
        QVERIFY(rig.handOver().enqueue(numbered("p", i)));
    // It would leave nothing else; it gives way itself, and is counted.
    QVERIFY(!rig.handOver().enqueue(QByteArray(100, 'x')));
    QVERIFY(rig.handOver().enqueue(numbered("p", 3)));
    rig.setReading(true);
    rig.handOver().endHistory();
    QVERIFY(rig.handOver().enqueue("live"));
    QVERIFY(waitForLast(rig, "live"));
    QCOMPARE(rig.received().packets,
             (QByteArrayList{"p00000", "p00001", "p00002", "p00003", "end 4 1", "live"}));
}

// A history with nothing in it still ends in its notice, which is pending
// from the reader's coming until it has been handed over: a message handed
// over at once meanwhile (as one logged on the hand-over thread is) would go
// ahead of it.
void tst_HandOverHistory::emptyHistoryPendingUntilItsEnd()
{
    HandOverRig::Options options;
    options.historyCapacity = 64;
    HandOverRig rig(options);
    rig.holdThread();
    rig.setReading(true);
    rig.handOver().endHistory();
    const bool pendingBeforeTheRound = rig.handOver().hasPending();
    rig.releaseThread();
    QVERIFY(pendingBeforeTheRound);
    QVERIFY(rig.waitForReceived(1));
    QCOMPARE(rig.received().packets, QByteArrayList{"end 0 0"});
    QTRY_VERIFY_WITH_TIMEOUT(!rig.handOver().hasPending(), 3000);
}

void tst_HandOverHistory::seamWhileThreadsQueue_data()
{
    QTest::addColumn<qint64>("capacity");
    QTest::newRow("all of it kept") << qint64(4 * 1024 * 1024);
    QTest::newRow("the oldest give way meanwhile") << qint64(4096);
}

// Threads queue before, while and after the reader comes: each thread's
// packets arrive as a run without a hole up to its last, what is missing
// gave way and is counted, and the end comes once, after exactly the
// packets it counts.
void tst_HandOverHistory::seamWhileThreadsQueue()
{
    QFETCH(qint64, capacity);
    constexpr int threadCount = 4;
    constexpr int perThread = 20000;
    HandOverRig::Options options;
    options.historyCapacity = capacity;
    HandOverRig rig(options);
    std::atomic<int> started{0};
    {
        std::vector<JoiningThread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                const QByteArray prefix = 't' + QByteArray::number(t) + '-';
                for (int i = 0; i < perThread; ++i) {
                    rig.handOver().enqueue(numbered(prefix.constData(), i));
                    if (i == perThread / 4)
                        ++started;
                }
            });
        }
        while (started.load() < threadCount)
            QThread::yieldCurrentThread();
        rig.setReading(true);
        rig.handOver().endHistory();
    }
    QVERIFY(rig.handOver().enqueue("live"));
    QVERIFY(waitForLast(rig, "live"));

    const QByteArrayList packets = rig.received().packets;
    const QList<int> ends = endsIn(packets);
    QCOMPARE(ends.size(), 1);
    const QList<QByteArray> end = packets.at(ends.first()).split(' ');
    QCOMPARE(end.at(1).toInt(), ends.first());
    const int overwritten = end.at(2).toInt();
    std::vector<int> next(threadCount, -1);
    int missing = 0;
    for (const QByteArray &packet : packets) {
        if (!packet.startsWith('t'))
            continue;
        const int thread = packet.mid(1, 1).toInt();
        const int index = packet.mid(3).toInt();
        if (next[thread] < 0) {
            missing += index;
        } else {
            QCOMPARE(index, next[thread]);
        }
        next[thread] = index + 1;
    }
    for (int t = 0; t < threadCount; ++t) {
        // A thread that was done before the reader came may have given
        // way wholly.
        if (next[t] < 0)
            missing += perThread;
        else
            QCOMPARE(next[t], perThread);
    }
    QCOMPARE(missing, overwritten);
    if (capacity > threadCount * perThread * 16)
        QCOMPARE(overwritten, 0);
}

void tst_HandOverHistory::nextReaderGetsWhatCameBetween_data()
{
    QTest::addColumn<bool>("firstReaderTold");
    QTest::newRow("the first reader saw its history") << true;
    QTest::newRow("the first reader went before its history left") << false;
}

void tst_HandOverHistory::nextReaderGetsWhatCameBetween()
{
    QFETCH(bool, firstReaderTold);
    HandOverRig::Options options;
    options.historyCapacity = 1024;
    options.paced = true;
    HandOverRig rig(options);
    rig.setRoom(firstReaderTold ? -1 : 0);
    QVERIFY(rig.handOver().enqueue("a0"));
    QVERIFY(rig.handOver().enqueue("a1"));
    rig.setReading(true);
    rig.handOver().endHistory();
    QVERIFY(rig.handOver().enqueue("b0"));
    if (firstReaderTold)
        QVERIFY(waitForLast(rig, "b0"));
    rig.setReading(false);
    rig.handOver().keepHistory();
    QVERIFY(rig.handOver().enqueue("c0"));
    rig.setReading(true);
    rig.setRoom(-1);
    rig.handOver().endHistory();
    QVERIFY(rig.handOver().enqueue("live"));
    QVERIFY(waitForLast(rig, "live"));
    if (firstReaderTold) {
        QCOMPARE(rig.received().packets,
                 (QByteArrayList{"a0", "a1", "end 2 0", "b0", "c0", "end 1 0", "live"}));
    } else {
        QCOMPARE(rig.received().packets,
                 (QByteArrayList{"a0", "a1", "b0", "c0", "end 4 0", "live"}));
    }
}

void tst_HandOverHistory::sizes_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("bytes");
    QTest::newRow("unset") << QByteArray() << qint64(0);
    QTest::newRow("zero") << QByteArray("0") << qint64(0);
    QTest::newRow("bytes") << QByteArray("65536") << qint64(65536);
    QTest::newRow("K") << QByteArray("512K") << qint64(512 * 1024);
    QTest::newRow("m") << QByteArray("4m") << qint64(4 * 1024 * 1024);
    QTest::newRow("the largest") << QByteArray("64M") << largestHistory;
    QTest::newRow("over the largest") << QByteArray("65M") << qint64(-1);
    QTest::newRow("overflowing") << QByteArray("99999999999999999999M") << qint64(-1);
    QTest::newRow("a unit of its own") << QByteArray("M") << qint64(-1);
    QTest::newRow("G") << QByteArray("4G") << qint64(-1);
    QTest::newRow("MB") << QByteArray("4MB") << qint64(-1);
    QTest::newRow("negative") << QByteArray("-1") << qint64(-1);
    QTest::newRow("blank") << QByteArray(" 4M") << qint64(-1);
    QTest::newRow("hexadecimal") << QByteArray("0x10") << qint64(-1);
    QTest::newRow("a word") << QByteArray("lots") << qint64(-1);
}

void tst_HandOverHistory::sizes()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, bytes);
    QCOMPARE(parseHistorySize(value), bytes);
}

QTEST_GUILESS_MAIN(tst_HandOverHistory)
#include "tst_handoverhistory.moc"

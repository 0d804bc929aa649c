// SPDX-License-Identifier: BSD-3-Clause
#include "heldsinklock.h"
#include "joiningthread.h"

#include <qoverflowpolicy.h>

#include <QtCore/qelapsedtimer.h>
#include <QtTest/QtTest>

#include <atomic>

#include <unistd.h>

// The waits of threads that find the queue full, alone: room that is made
// ends them, a wait that runs out stalls every thread until the queue has
// drained to half, and a release ends them all at once.
class tst_OverflowPolicy : public QObject
{
    Q_OBJECT

private slots:
    void values_data();
    void values();
    void badValueReportedOnce();
    void roomEndsTheWait();
    void boundStallsUntilHalfDrained();
    void releaseEndsEveryWait_data();
    void releaseEndsEveryWait();
    void dropsNeverWait();
};

namespace {
constexpr qint64 capacity = 1000;
// Far beyond what any check below waits.
constexpr int longWaitMs = 20000;

// A queue that the policy's waiters look at: room while pending stays
// under the capacity.
struct Queue
{
    std::atomic<qint64> pending{capacity};
    bool hasRoom() const { return pending.load() < capacity; }
};
} // namespace

void tst_OverflowPolicy::values_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("waitMs");
    QTest::newRow("unset") << QByteArray() << 0;
    QTest::newRow("drop") << QByteArray("drop") << 0;
    QTest::newRow("wait") << QByteArray("wait") << defaultOverflowWaitMs;
    QTest::newRow("wait:250") << QByteArray("wait:250") << 250;
    QTest::newRow("the longest") << QByteArray("wait:60000") << longestOverflowWaitMs;
    QTest::newRow("over the longest") << QByteArray("wait:60001") << -1;
    QTest::newRow("none") << QByteArray("wait:0") << -1;
    QTest::newRow("no bound") << QByteArray("wait:") << -1;
    QTest::newRow("negative") << QByteArray("wait:-5") << -1;
    QTest::newRow("blank") << QByteArray("wait: 5") << -1;
    QTest::newRow("a unit") << QByteArray("wait:5s") << -1;
    QTest::newRow("overflowing") << QByteArray("wait:99999999999") << -1;
    QTest::newRow("capital") << QByteArray("Wait") << -1;
    QTest::newRow("drop with a bound") << QByteArray("drop:5") << -1;
    QTest::newRow("a word") << QByteArray("block") << -1;
}

void tst_OverflowPolicy::values()
{
    QFETCH(QByteArray, value);
    QFETCH(int, waitMs);
    QCOMPARE(parseOverflowWait(value), waitMs);
}

// The environment's value is taken; a bad one is said once on standard
// error, as far as it cannot drive a terminal, and drops.
void tst_OverflowPolicy::badValueReportedOnce()
{
    qputenv(overflowVariable, "wait:250");
    QCOMPARE(overflowWaitFromEnvironment(), 250);
    qputenv(overflowVariable, "wait:\x1b[31m");
    int pipeEnds[2];
    QCOMPARE(::pipe(pipeEnds), 0);
    const int savedError = ::dup(STDERR_FILENO);
    ::dup2(pipeEnds[1], STDERR_FILENO);
    const int first = overflowWaitFromEnvironment();
    const int second = overflowWaitFromEnvironment();
    ::dup2(savedError, STDERR_FILENO);
    ::close(savedError);
    ::close(pipeEnds[1]);
    QByteArray written;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0)
        written.append(buffer, int(got));
    ::close(pipeEnds[0]);
    qunsetenv(overflowVariable);
    QCOMPARE(first, 0);
    QCOMPARE(second, 0);
    QCOMPARE(written.count('\n'), 1);
    QVERIFY2(written.startsWith("DebugMessages: QT_DEBUGMESSAGES_OVERFLOW=\"wait:?[31m\" "),
             written.constData());
    for (const char c : written.left(written.size() - 1))
        QVERIFY2(c >= ' ' && c <= '~', written.constData());
}

// A waiter ends its wait as soon as the consumer has made room, long
// before the bound, and stalls nobody.
void tst_OverflowPolicy::roomEndsTheWait()
{
    QOverflowPolicy policy(longWaitMs);
    HeldSinkLock sink;
    Queue queue;
    std::atomic<int> outcome{-1};
    QElapsedTimer timer;
    timer.start();
    JoiningThread waiter([&] { outcome = policy.waitForRoom([&] { return queue.hasRoom(); }); });
    QTRY_COMPARE_WITH_TIMEOUT(policy.waitingThreads(), 1, 5000);
    queue.pending = capacity - 100;
    policy.roomMade(sink.held(), queue.pending, capacity);
    QTRY_VERIFY_WITH_TIMEOUT(outcome.load() >= 0, 5000);
    QCOMPARE(outcome.load(), 1);
    QVERIFY(timer.elapsed() < 5000);
    QVERIFY(!policy.isStalled());
}

// A wait that runs out stalls: the next one does not wait at all, until the
// queue has drained to half its capacity.
void tst_OverflowPolicy::boundStallsUntilHalfDrained()
{
    const int boundMs = 200;
    QOverflowPolicy policy(boundMs);
    HeldSinkLock sink;
    Queue queue;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!policy.waitForRoom([&] { return queue.hasRoom(); }));
    QVERIFY(timer.elapsed() >= boundMs);
    QVERIFY(policy.isStalled());
    QVERIFY(policy.waitedNSecs() >= qint64(boundMs) * 1000000);

    timer.restart();
    QVERIFY(!policy.waitForRoom([&] { return queue.hasRoom(); }));
    QVERIFY2(timer.elapsed() < boundMs / 2, "a stalled policy waited again");

    policy.roomMade(sink.held(), capacity / 2 + 1, capacity);
    QVERIFY(policy.isStalled());
    policy.roomMade(sink.held(), capacity / 2, capacity);
    QVERIFY(!policy.isStalled());
    timer.restart();
    QVERIFY(!policy.waitForRoom([&] { return queue.hasRoom(); }));
    QVERIFY2(timer.elapsed() >= boundMs, "no wait after the queue had drained");
}

void tst_OverflowPolicy::releaseEndsEveryWait_data()
{
    QTest::addColumn<bool>("forGood");
    QTest::newRow("for now") << false;
    QTest::newRow("for good") << true;
}

// Threads that wait for room that will not come all go on at once when
// released; released for now, the next one waits again, and for good none
// does.
void tst_OverflowPolicy::releaseEndsEveryWait()
{
    QFETCH(bool, forGood);
    const QOverflowPolicy::Release release = forGood ? QOverflowPolicy::ForGood
                                                     : QOverflowPolicy::ForNow;
    QOverflowPolicy policy(longWaitMs);
    Queue queue;
    constexpr int waiters = 8;
    std::atomic<int> ended{0};
    std::atomic<int> gotRoom{0};
    {
        JoiningThread threads[waiters];
        for (JoiningThread &thread : threads) {
            thread = JoiningThread([&] {
                gotRoom += policy.waitForRoom([&] { return queue.hasRoom(); }) ? 1 : 0;
                ++ended;
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(policy.waitingThreads(), waiters, 5000);
        QElapsedTimer timer;
        timer.start();
        policy.releaseAll(release);
        QTRY_COMPARE_WITH_TIMEOUT(ended.load(), waiters, 5000);
        QVERIFY(timer.elapsed() < 5000);
    }
    QCOMPARE(gotRoom.load(), 0);
    // Released, not run out: nobody is stalled.
    QVERIFY(!policy.isStalled());

    std::atomic<bool> waitEnded{false};
    JoiningThread next([&] {
        policy.waitForRoom([&] { return queue.hasRoom(); });
        waitEnded = true;
    });
    if (forGood) {
        QTRY_VERIFY_WITH_TIMEOUT(waitEnded.load(), 5000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(policy.waitingThreads(), 1, 5000);
        policy.releaseAll(QOverflowPolicy::ForNow);
        QTRY_VERIFY_WITH_TIMEOUT(waitEnded.load(), 5000);
    }
}

void tst_OverflowPolicy::dropsNeverWait()
{
    QOverflowPolicy policy(0);
    QVERIFY(!policy.waits());
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!policy.waitForRoom([] { return false; }));
    QVERIFY(timer.elapsed() < 100);
    QVERIFY(!policy.isStalled());
}

QTEST_GUILESS_MAIN(tst_OverflowPolicy)
#include "tst_overflowpolicy.moc"

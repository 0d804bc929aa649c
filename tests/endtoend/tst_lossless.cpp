// SPDX-License-Identifier: BSD-3-Clause
#include "floodtally.h"
#include "hostprocess.h"
#include "throttledclient.h"

#include <QtCore/qelapsedtimer.h>
#include <QtTest/QtTest>

#include <memory>

// QT_DEBUGMESSAGES_OVERFLOW=wait through Qt's real connector: eight threads
// flood a small queue, and what they wait for, and for how long, is seen
// from the client's side and from the host's counts.
class tst_Lossless : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void fastClientLosesNothing();
    void stalledClientCostsOneBoundedWait();
    void quitUnderAStalledClient();
    void leavingClientReleasesTheWaits();
    void fatalWhileOthersWait_data();
    void fatalWhileOthersWait();

private:
    // The host with the overflow variable set to overflow and a small
    // queue, and a client that has read its hello and reads at rate.
    void startWithClient(const QString &overflow, qint64 rate);
    QVector<qint64> mark();
    // Until two marks in a row find every thread where it was: each waits.
    bool waitUntilEveryThreadWaits(QVector<qint64> *counts);
    // Until every thread has logged past counts; how long it took, or -1.
    qint64 msUntilEveryThreadPasses(const QVector<qint64> &counts, int timeoutMs);

    std::unique_ptr<HostProcess> host;
    std::unique_ptr<ThrottledClient> client;
    std::unique_ptr<FloodTally> tally;
};

namespace {
// Some hundreds of messages: full within a moment of the flood.
constexpr int queueBytes = 32 * 1024;
// Far beyond what any check below waits: a wait that was not released
// would show as one of these.
const QString longWait = QStringLiteral("wait:20000");
} // namespace

void tst_Lossless::cleanup()
{
    if (QTest::currentTestFailed() && host)
        qWarning("test host's standard error:\n%s", host->standardError().constData());
    client.reset();
    host.reset();
    tally.reset();
}

void tst_Lossless::startWithClient(const QString &overflow, qint64 rate)
{
    host = std::make_unique<HostProcess>();
    host->setEnvironmentVariable(QStringLiteral("DEBUGMESSAGES_TEST_QUEUE_CAPACITY"),
                                 QString::number(queueBytes));
    host->setEnvironmentVariable(QStringLiteral("QT_DEBUGMESSAGES_OVERFLOW"), overflow);
    const quint16 port = host->reservePort();
    host->startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages").arg(port),
                    {QStringLiteral("--count-only")});
    client = std::make_unique<ThrottledClient>();
    tally = std::make_unique<FloodTally>(1);
    client->setReceiver([this](const DebugMessage &message) { tally->add(message); });
    client->connectToPort(port);
    QVERIFY2(client->waitForHello(), qPrintable(client->problem()));
    client->setRate(rate);
    QVERIFY(host->waitForLine("READY"));
}

QVector<qint64> tst_Lossless::mark()
{
    QByteArray report;
    if (!host->run("mark") || !host->waitForLine("MARK ", &report))
        return {};
    return floodCounts(report, 1);
}

bool tst_Lossless::waitUntilEveryThreadWaits(QVector<qint64> *counts)
{
    QVector<qint64> before = mark();
    return QTest::qWaitFor([&] {
        *counts = mark();
        const bool still = counts->size() == floodThreads && *counts == before;
        before = *counts;
        return still;
    }, 5000);
}

qint64 tst_Lossless::msUntilEveryThreadPasses(const QVector<qint64> &counts, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    const bool passed = QTest::qWaitFor([&] {
        const QVector<qint64> now = mark();
        if (now.size() != counts.size())
            return false;
        for (int t = 0; t < now.size(); ++t) {
            if (now.at(t) <= counts.at(t))
                return false;
        }
        return true;
    }, timeoutMs);
    return passed ? timer.elapsed() : -1;
}

// With a client that reads as fast as it can, every message of the flood
// arrives, though the threads log far more than the connector delivers:
// they wait for room instead.
void tst_Lossless::fastClientLosesNothing()
{
    // A bound that a loaded machine's connector does not reach.
    startWithClient(QStringLiteral("wait:5000"), -1);
    QVERIFY(host->run("flood " + QByteArray::number(floodThreads)));
    QVERIFY(QTest::qWaitFor([&] {
        for (int t = 0; t < floodThreads; ++t) {
            if (tally->lastSeen(t) < 20000)
                return false;
        }
        return true;
    }, 15000));
    QVERIFY(host->run("stop"));
    QByteArray report;
    QVERIFY(host->waitForLine("FLOODED ", &report));
    const QVector<qint64> flooded = floodCounts(report, 1);
    QCOMPARE(flooded.size(), floodThreads);
    QVERIFY(host->run("log after"));
    QVERIFY2(client->waitUntil([&] { return tally->others.contains("after"); }),
             qPrintable(client->problem()));
    QVERIFY2(tally->problem.isEmpty(), tally->problem.constData());
    QCOMPARE(tally->dropped, 0);
    for (int t = 0; t < floodThreads; ++t)
        QCOMPARE(qint64(tally->seen.at(t).size()), flooded.at(t));
}

// A client that reads nothing: each thread waits once, for the bound, and
// then goes on, dropping until the queue has drained to half; every
// message is shown or counted once the client reads again.
void tst_Lossless::stalledClientCostsOneBoundedWait()
{
    startWithClient(QStringLiteral("wait:1000"), 0);
    QElapsedTimer sinceFlood;
    sinceFlood.start();
    QVERIFY(host->run("flood " + QByteArray::number(floodThreads)));
    QVector<qint64> waiting;
    QVERIFY2(waitUntilEveryThreadWaits(&waiting), "the threads did not wait");
    // Each thread goes on at the bound, and far beyond what a wait per
    // message, or a wait more, would let it.
    QVector<qint64> farOn = waiting;
    for (qint64 &count : farOn)
        count += 10000;
    const qint64 passedMs = msUntilEveryThreadPasses(farOn, 8000);
    QVERIFY2(passedMs >= 0, "a thread did not go on after the bound");
    QVERIFY2(sinceFlood.elapsed() >= 1000,
             qPrintable(QStringLiteral("on after %1 ms").arg(sinceFlood.elapsed())));
    QVERIFY(host->run("stop"));
    QByteArray report;
    QVERIFY(host->waitForLine("FLOODED ", &report));
    const QVector<qint64> flooded = floodCounts(report, 1);
    QCOMPARE(flooded.size(), floodThreads);
    qint64 logged = 0;
    for (const qint64 count : flooded)
        logged += count;
    const auto shown = [&] {
        qint64 all = 0;
        for (const QVector<qint64> &numbers : qAsConst(tally->seen))
            all += numbers.size();
        return all;
    };
    // The queue is still stalled: a message logged now would be dropped
    // too, and the last notice comes without one.
    client->setRate(-1);
    client->waitUntil([&] { return shown() + tally->dropped >= logged; });
    QVERIFY2(tally->problem.isEmpty(), tally->problem.constData());
    tally->checkEnds(flooded);
    QVERIFY2(tally->gapProblem.isEmpty(), tally->gapProblem.constData());
    QVERIFY(tally->dropped > 0);
    QCOMPARE(shown() + tally->dropped, logged);
}

// quit() while every thread waits for a client that reads nothing: the
// waits end with it, and the application (which joins its threads after
// its loop) is done with them within the second of its budget, not the
// waits' bound.
void tst_Lossless::quitUnderAStalledClient()
{
    startWithClient(longWait, 0);
    QVERIFY(host->run("flood " + QByteArray::number(floodThreads)));
    QVector<qint64> waiting;
    QVERIFY2(waitUntilEveryThreadWaits(&waiting), "the threads did not wait");
    QElapsedTimer sinceQuit;
    sinceQuit.start();
    QVERIFY(host->run("quit"));
    QVERIFY(host->waitForLine("ENDING", nullptr, 10000));
    const qint64 endedAfterMs = sinceQuit.elapsed();
    // Qt's server then waits, without a bound, until the connection has
    // written what it was given.
    client->setRate(-1);
    QVERIFY(host->waitForExit(10000));
    QVERIFY2(endedAfterMs < 5000,
             qPrintable(QStringLiteral("ended %1 ms after quit()").arg(endedAfterMs)));
}

// Every thread waits for a client that reads nothing; the client goes, and
// they all go on at once.
void tst_Lossless::leavingClientReleasesTheWaits()
{
    startWithClient(longWait, 0);
    QVERIFY(host->run("flood " + QByteArray::number(floodThreads)));
    QVector<qint64> waiting;
    QVERIFY2(waitUntilEveryThreadWaits(&waiting), "the threads did not wait");
    client->close();
    const qint64 passedMs = msUntilEveryThreadPasses(waiting, 5000);
    QVERIFY2(passedMs >= 0, "a thread still waits after the client went");
    QVERIFY(host->run("stop", 5000));
}

void tst_Lossless::fatalWhileOthersWait_data()
{
    QTest::addColumn<bool>("readsOn");
    QTest::newRow("client reads on") << true;
    QTest::newRow("client stays stalled") << false;
}

// qFatal on a thread of its own while the flood's threads wait: the fatal
// message does not wait with them, reaches a client that reads as the last
// message, and the application aborts within its second for last words.
void tst_Lossless::fatalWhileOthersWait()
{
    QFETCH(bool, readsOn);
    startWithClient(longWait, 0);
    qint64 afterFatal = -1;
    client->setReceiver([&](const DebugMessage &message) {
        if (afterFatal >= 0)
            ++afterFatal;
        else if (message.type == QtFatalMsg && message.text == "fatal end")
            afterFatal = 0;
    });
    QVERIFY(host->run("flood " + QByteArray::number(floodThreads)));
    QVector<qint64> waiting;
    QVERIFY2(waitUntilEveryThreadWaits(&waiting), "the threads did not wait");
    QElapsedTimer sinceFatal;
    sinceFatal.start();
    host->run("fatal-on-worker 0", 0);
    if (readsOn)
        client->setRate(-1);
    QVERIFY(host->waitForExit(10000));
    const qint64 endedAfterMs = sinceFatal.elapsed();
    QCOMPARE(host->exitStatus(), QProcess::CrashExit);
    QVERIFY2(endedAfterMs < 5000,
             qPrintable(QStringLiteral("ended %1 ms after qFatal").arg(endedAfterMs)));
    if (readsOn) {
        client->waitForClose();
        QVERIFY2(afterFatal >= 0, "the fatal message did not arrive");
        QCOMPARE(afterFatal, 0);
    }
}

QTEST_GUILESS_MAIN(tst_Lossless)
#include "tst_lossless.moc"

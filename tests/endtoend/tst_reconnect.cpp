// SPDX-License-Identifier: BSD-3-Clause
#include "bursttally.h"
#include "floodtally.h"
#include "historynotice.h"
#include "hostprocess.h"
#include "throttledclient.h"

#include <debugconnection.h>

#include <QtCore/qelapsedtimer.h>
#include <QtTest/QtTest>

#include <memory>
#include <numeric>

// Through Qt's real connector, which keeps the service enabled from one
// client to the next: what a client that comes after another receives
// while threads flood, and how the application ends under a slow client,
// at quit() and at qFatal.
class tst_Reconnect : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    // Qt 5's time limit holds for a function and all its rows together:
    // each case is a function of its own, so that it has the limit to
    // itself on a loaded machine.
    void nextClientAfterAKilledOneWhileBlocking() { nextClientReceivesWhatFollowed(Killed, true); }
    void nextClientAfterAClosingOneWhileBlocking() { nextClientReceivesWhatFollowed(Closes, true); }
    void nextClientAfterAKilledOne() { nextClientReceivesWhatFollowed(Killed, false); }
    void nextClientAfterAClosingOne() { nextClientReceivesWhatFollowed(Closes, false); }
    void fatalMessageStaysLastInAFlood_data();
    void fatalMessageStaysLastInAFlood();
    void quitWithASlowClient();
    void endAfterMainBesideTheConnectorAlone();
    void dropsForAReaderThatLeftAreAccountedFor();

private:
    // How the first client goes.
    enum Going { Killed, Closes };
    // Qt's server answers the next client's hello as it takes the
    // connection when it blocks, and later otherwise.
    void nextClientReceivesWhatFollowed(Going going, bool block);
    void roundOfNextClient(Going going, bool block);
    // Starts the test host on a port of its own, waiting for a client's
    // hello or not; the client connects later.
    // queueBytes other than 0 is the hand-over queue's capacity; a history
    // other than a null one is kept.
    quint16 startHost(const QString &services = QStringLiteral("DebugMessages"),
                      bool block = true, int queueBytes = 0, const QString &history = QString());
    std::unique_ptr<ThrottledClient> connectClient(quint16 port);
    // Whether the host's connector and our service are in that state now:
    // "connected" or "unconnected", then "enabled" or "off".
    bool connectionIs(const QByteArray &state);

    std::unique_ptr<HostProcess> host;
};


void tst_Reconnect::cleanup()
{
    if (QTest::currentTestFailed() && host)
        qWarning("test host's standard error:\n%s", host->standardError().constData());
    host.reset();
}

quint16 tst_Reconnect::startHost(const QString &services, bool block, int queueBytes,
                                 const QString &history)
{
    host = std::make_unique<HostProcess>();
    if (queueBytes > 0)
        host->setEnvironmentVariable(QStringLiteral("DEBUGMESSAGES_TEST_QUEUE_CAPACITY"),
                                     QString::number(queueBytes));
    if (!history.isNull())
        host->setEnvironmentVariable(QStringLiteral("QT_DEBUGMESSAGES_HISTORY"), history);
    const quint16 port = host->reservePort();
    host->startWith(QStringLiteral("port:%1,host:127.0.0.1%2,services:%3")
                            .arg(port)
                            .arg(block ? QStringLiteral(",block") : QString())
                            .arg(services),
                    {QStringLiteral("--count-only")});
    return port;
}

std::unique_ptr<ThrottledClient> tst_Reconnect::connectClient(quint16 port)
{
    auto client = std::make_unique<ThrottledClient>();
    // Qt's server turns it away until it has seen the one before go; the
    // client tries again.
    client->connectToPort(port);
    if (!client->waitForHello()) {
        qWarning("%s", qPrintable(client->problem()));
        return nullptr;
    }
    return client;
}

bool tst_Reconnect::connectionIs(const QByteArray &state)
{
    QByteArray now;
    return host->run("connection", 3000) && host->waitForLine("CONNECTION ", &now, 1000)
            && now.startsWith(state);
}

// Threads flood while the first client goes, killed or closing its end, and
// a second one comes. Every message logged after the first one went
// reaches the second or is counted in a notice that it receives, and it
// receives what waited for it in the queue since then.
void tst_Reconnect::nextClientReceivesWhatFollowed(Going going, bool block)
{
    // The loss came in some rounds only.
    for (int round = 1; round <= 2 && !QTest::currentTestFailed(); ++round)
        roundOfNextClient(going, block);
}

void tst_Reconnect::roundOfNextClient(Going going, bool block)
{
    const quint16 port = startHost(QStringLiteral("DebugMessages"), block);
    // qtlogcat, reading as fast as it can; on SIGTERM it closes its end
    // of the connection.
    BoundProcess logcat;
    qint64 firstReceived = 0;
    connect(&logcat, &QProcess::readyReadStandardOutput, this,
            [&] { firstReceived += logcat.readAllStandardOutput().count('\n'); });
    logcat.start(QStringLiteral(LOGCAT), {QStringLiteral("--color=never"), QStringLiteral("--wait"),
                                          QStringLiteral("30"),
                                          QStringLiteral("127.0.0.1:%1").arg(port)});
    QVERIFY(host->waitForLine("READY"));
    QVERIFY(host->run("flood " + QByteArray::number(floodThreads)));
    QVERIFY2(QTest::qWaitFor([&] { return firstReceived >= 1000; }, 10000),
             qPrintable(QStringLiteral("qtlogcat received %1 lines").arg(firstReceived)));
    if (going == Killed)
        logcat.kill();
    else
        logcat.terminate();
    QVERIFY(logcat.waitForFinished(10000));
    // What each thread has logged by the time the connector has seen the
    // first client go: until then a batch may still go to its dead
    // connection, lost with it, and after that nothing does.
    QVERIFY(QTest::qWaitFor([this] { return connectionIs("unconnected"); }, 5000));
    QVERIFY(host->run("mark"));
    QByteArray report;
    QVERIFY(host->waitForLine("MARK ", &report));
    const QVector<qint64> mark = floodCounts(report, 1);
    QCOMPARE(mark.size(), floodThreads);

    // The project's own client, which reads as fast as it can, and
    // tries again while Qt's server turns it away.
    DebugConnection second({QStringLiteral("DebugMessages")});
    // The host's first flood.
    FloodTally tally(1);
    bool opened = false;
    QString failure;
    connect(&second, &DebugConnection::opened, this, [&] { opened = true; });
    connect(&second, &DebugConnection::failed, this,
            [&](DebugConnection::Failure, const QString &reason) { failure = reason; });
    second.setPacketHandler([&](const QString &, const char *bytes, int size) {
        DebugMessage message;
        QString error;
        if (!decodeDebugMessage(QByteArray::fromRawData(bytes, size), second.streamVersion(),
                                &message, &error))
            failure = error;
        tally.add(message);
    });
    second.connectToHost(QStringLiteral("127.0.0.1"), port, 10000);
    QVERIFY(QTest::qWaitFor([&] { return opened || !failure.isEmpty(); }, 10000));
    QVERIFY2(opened, qPrintable(failure));
    // The flood goes on under the second client for a while.
    const auto pastTheMark = [&] {
        for (int t = 0; t < floodThreads; ++t) {
            if (tally.lastSeen(t) < mark.at(t) + 1000)
                return false;
        }
        return true;
    };
    QVERIFY2(QTest::qWaitFor([&] { return pastTheMark() || !failure.isEmpty(); }, 10000),
             "the second client did not see each thread go on past the mark");
    QVERIFY(host->run("stop"));
    QVERIFY(host->waitForLine("FLOODED ", &report));
    const QVector<qint64> flooded = floodCounts(report, 1);
    QCOMPARE(flooded.size(), floodThreads);
    QVERIFY(host->run("log after"));
    // What the queue held goes first, at the client's pace, which a loaded
    // machine makes slow: the wait ends when it comes, or when nothing has
    // come for a while, which is a stall.
    qint64 seenBefore = -1;
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    const bool after = QTest::qWaitFor([&] {
        if (tally.received != seenBefore) {
            seenBefore = tally.received;
            sinceProgress.restart();
        }
        return tally.others.contains("after") || !failure.isEmpty()
                || sinceProgress.elapsed() > 5000;
    }, 15000);
    QVERIFY2(after && tally.others.contains("after"),
             qPrintable(QStringLiteral("what was logged after the flood did not arrive: %1 "
                                       "messages arrived, the last %2 ms before the end")
                                .arg(tally.received)
                                .arg(sinceProgress.elapsed())));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(tally.problem.isEmpty(), tally.problem.constData());
    tally.checkEnds(flooded);
    QVERIFY2(tally.gapProblem.isEmpty(), tally.gapProblem.constData());

    qint64 loggedAfterMark = 0;
    qint64 shownAfterMark = 0;
    qint64 shownBeforeMark = 0;
    for (int t = 0; t < floodThreads; ++t) {
        loggedAfterMark += flooded.at(t) - mark.at(t);
        const qint64 after = tally.shownFrom(t, mark.at(t));
        shownAfterMark += after;
        shownBeforeMark += tally.seen.at(t).size() - after;
    }
    const QString figures = QStringLiteral("%1 logged after the first client went, %2 of them "
                                           "shown, %3 counted dropped, %4 shown from before")
                                    .arg(loggedAfterMark)
                                    .arg(shownAfterMark)
                                    .arg(tally.dropped)
                                    .arg(shownBeforeMark);
    QVERIFY2(loggedAfterMark - shownAfterMark <= tally.dropped, qPrintable(figures));
    // Queued for the first client, and kept for this one.
    QVERIFY2(shownBeforeMark > 0, qPrintable(figures));
    host.reset();
}

void tst_Reconnect::fatalMessageStaysLastInAFlood_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("main thread") << QByteArray("fatal 0");
    QTest::newRow("worker thread") << QByteArray("fatal-on-worker 0");
}

// The client's last message is the fatal one, while eight threads go on
// logging until Qt aborts.
void tst_Reconnect::fatalMessageStaysLastInAFlood()
{
    QFETCH(QByteArray, command);
    // What is queued must reach the client within the application's one
    // second for its last words: 16 MiB behind the fatal message would not,
    // from a loaded machine's client, and the queue's size is not the point.
    const quint16 port = startHost(QStringLiteral("DebugMessages"), true, 1024 * 1024);
    std::unique_ptr<ThrottledClient> client = connectClient(port);
    QVERIFY(client);
    qint64 received = 0;
    qint64 afterFatal = -1;
    client->setReceiver([&](const DebugMessage &message) {
        ++received;
        if (afterFatal >= 0)
            ++afterFatal;
        else if (message.type == QtFatalMsg && message.text == "fatal end")
            afterFatal = 0;
    });
    QVERIFY(host->waitForLine("READY"));
    QVERIFY(host->run("flood " + QByteArray::number(floodThreads)));
    QVERIFY(QTest::qWaitFor([&] { return received >= 10000; }, 10000));
    host->run(command, 0);
    QVERIFY2(client->waitForClose(), qPrintable(client->problem()));
    QVERIFY(host->waitForExit());
    QCOMPARE(host->exitStatus(), QProcess::CrashExit);
    QVERIFY2(afterFatal >= 0, "the fatal message did not arrive");
    QCOMPARE(afterFatal, 0);
}

// quit() with a client that reads far more slowly than the host logged:
// the application ends about a second after quit(), plus what its socket
// held by then, and every message is shown or counted.
void tst_Reconnect::quitWithASlowClient()
{
    const int burst = 300000;
    // Bytes per second: the queue's 16 MiB would take 16 s.
    const qint64 rate = 1024 * 1024;
    const quint16 port = startHost();
    std::unique_ptr<ThrottledClient> client = connectClient(port);
    QVERIFY(client);
    QVERIFY(host->waitForLine("READY"));
    client->setRate(rate);
    QVERIFY(host->run("burst " + QByteArray::number(burst)));
    QElapsedTimer sinceQuit;
    sinceQuit.start();
    QVERIFY(host->run("quit"));
    // Twice the bound checked below: a host that ends later fails here.
    QVERIFY(host->waitForExit(10000));
    const qint64 endedAfterMs = sinceQuit.elapsed();
    client->setRate(-1);
    QVERIFY2(client->waitForClose(), qPrintable(client->problem()));

    BurstTally tally;
    QByteArray problem;
    QVERIFY2(tallyBurst(client->messages(), burst, &tally, &problem), problem.constData());
    QCOMPARE(tally.burst + tally.dropped, burst);
    // The second of the budget, the high-water mark and what the kernel
    // buffers for the socket at this rate, with room to spare on a loaded
    // machine.
    QVERIFY2(endedAfterMs < 5000, qPrintable(QStringLiteral("ended %1 ms after quit()")
                                                     .arg(endedAfterMs)));
}

// From main()'s return to the end, after quit() with a client that was
// behind until then, the plugin adds little to what the connector alone
// takes.
void tst_Reconnect::endAfterMainBesideTheConnectorAlone()
{
    const auto heldUp = [this](bool plugin) -> qint64 {
        // A service that no plugin provides: the connector alone.
        const quint16 port = startHost(plugin ? QStringLiteral("DebugMessages")
                                              : QStringLiteral("NoSuchService"));
        std::unique_ptr<ThrottledClient> client = connectClient(port);
        if (!client || !host->waitForLine("READY"))
            return -1;
        // The client reads nothing until main() has returned: the queue and
        // the connection are full at quit(), and stay so until then.
        client->setRate(0);
        if (!host->run("burst 200000") || !host->run("quit") || !host->waitForLine("ENDING"))
            return -1;
        // Qt's server waits for the connection before it lets the
        // application end.
        client->setRate(-1);
        QByteArray ms;
        if (!host->waitForLine("HELD-UP ", &ms) || !host->waitForExit())
            return -1;
        host.reset();
        return ms.toLongLong();
    };
    const qint64 alone = heldUp(false);
    QVERIFY(alone >= 0);
    // Whether the connection is still behind after the last batch, which
    // is what made the plugin wait, depends on how the socket fared.
    for (int round = 0; round < 3; ++round) {
        const qint64 withPlugin = heldUp(true);
        QVERIFY(withPlugin >= 0);
        QVERIFY2(withPlugin - alone < 300,
                 qPrintable(QStringLiteral("%1 ms with the plugin, %2 ms alone")
                                    .arg(withPlugin)
                                    .arg(alone)));
    }
}

// Eight threads flood faster than a client reads, into a small queue: it
// drops. The client switches the service off while drops are queued that it
// was not told of, and the flood goes on into a small history, which
// overflows. Switched on again, the connection is the next reader: every
// message logged reached it, or was counted in a drop notice, or in the
// history's count of what was overwritten; none is missing untold.
void tst_Reconnect::dropsForAReaderThatLeftAreAccountedFor()
{
    const quint16 port = startHost(QStringLiteral("DebugMessages"), true, 16 * 1024,
                                   QStringLiteral("64K"));
    ThrottledClient client;
    FloodTally tally(1);
    bool left = false;
    // Of the history that ends as the service is switched on again.
    int noticesAfterLeaving = 0;
    qint64 overwritten = 0;
    // It decodes what comes for the service whatever it asked for last, so
    // that what was on its way as it switched the service off is counted.
    client.setReceiver([&](const DebugMessage &message) {
        qint64 kept = 0;
        qint64 gaveWay = 0;
        if (!historyNoticeCounts(message, &kept, &gaveWay)) {
            tally.add(message);
            return;
        }
        ++tally.received;
        if (left) {
            ++noticesAfterLeaving;
            overwritten += gaveWay;
        }
    });
    client.connectToPort(port);
    QVERIFY2(client.waitForHello(5000), qPrintable(client.problem()));
    QVERIFY(host->waitForLine("READY"));
    client.setRate(4 * 1024 * 1024);

    QVERIFY(host->run("flood " + QByteArray::number(floodThreads)));
    QVERIFY2(client.waitUntil([&] { return tally.dropped > 0; }, 5000),
             qPrintable(QStringLiteral("no drops told among %1 messages: %2")
                                .arg(tally.received)
                                .arg(client.problem())));
    // The queue is full again at once, and holds drops not told yet.
    left = true;
    client.setServices({});
    QVERIFY(QTest::qWaitFor([this] { return connectionIs("connected off"); }, 5000));
    // Far more than the history holds is logged while nobody reads.
    const auto loggedNow = [this] {
        QByteArray report;
        if (!host->run("mark") || !host->waitForLine("MARK ", &report))
            return qint64(-1);
        const QVector<qint64> counts = floodCounts(report, 1);
        return std::accumulate(counts.cbegin(), counts.cend(), qint64(0));
    };
    const qint64 atLeaving = loggedNow();
    QVERIFY(atLeaving > 0);
    QVERIFY(QTest::qWaitFor([&] { return loggedNow() >= atLeaving + 20000; }, 5000));
    QVERIFY(host->run("stop"));
    QByteArray report;
    QVERIFY(host->waitForLine("FLOODED ", &report));
    const QVector<qint64> flooded = floodCounts(report, 1);
    QCOMPARE(flooded.size(), floodThreads);

    client.setRate(-1);
    client.setServices({QStringLiteral("DebugMessages")});
    QVERIFY2(client.waitUntil([&] { return noticesAfterLeaving > 0; }, 5000),
             qPrintable(QStringLiteral("no history came for the next reader: %1")
                                .arg(client.problem())));
    QVERIFY(host->run("log after"));
    QVERIFY2(client.waitUntil([&] { return tally.others.contains("after"); }, 5000),
             qPrintable(QStringLiteral("what was logged after the history did not arrive: %1")
                                .arg(client.problem())));
    QVERIFY2(client.problem().isEmpty(), qPrintable(client.problem()));
    QVERIFY2(tally.problem.isEmpty(), tally.problem.constData());
    QCOMPARE(noticesAfterLeaving, 1);

    qint64 logged = 0;
    qint64 shown = 0;
    for (int t = 0; t < floodThreads; ++t) {
        logged += flooded.at(t);
        shown += tally.seen.at(t).size();
    }
    QVERIFY2(shown + tally.dropped + overwritten == logged,
             qPrintable(QStringLiteral("%1 logged: %2 shown, %3 told dropped, %4 overwritten")
                                .arg(logged)
                                .arg(shown)
                                .arg(tally.dropped)
                                .arg(overwritten)));
}

QTEST_GUILESS_MAIN(tst_Reconnect)
#include "tst_reconnect.moc"

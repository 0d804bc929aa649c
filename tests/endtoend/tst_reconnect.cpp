// SPDX-License-Identifier: BSD-3-Clause
#include "bursttally.h"
#include "hostprocess.h"
#include "throttledclient.h"

#include <debugconnection.h>

#include <QtCore/qelapsedtimer.h>
#include <QtTest/QtTest>

#include <memory>

// Through Qt's real connector, which keeps the service enabled from one
// client to the next: what a client that comes after another receives
// while threads flood, and how the application ends under a slow client,
// at quit() and at qFatal.
class tst_Reconnect : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void nextClientReceivesWhatFollowed_data();
    void nextClientReceivesWhatFollowed();
    void fatalMessageStaysLastInAFlood_data();
    void fatalMessageStaysLastInAFlood();
    void quitWithASlowClient();
    void endAfterMainBesideTheConnectorAlone();

private:
    // Starts the test host on a port of its own, waiting for a client's
    // hello or not; the client connects later.
    quint16 startHost(const QString &services = QStringLiteral("DebugMessages"),
                      bool block = true);
    std::unique_ptr<ThrottledClient> connectClient(quint16 port);

    std::unique_ptr<HostProcess> host;
};

namespace {
constexpr int floodThreads = 8;

QVector<qint64> floodCounts(const QByteArray &report, int round)
{
    const QByteArrayList fields = report.split(' ');
    QVector<qint64> counts;
    if (fields.value(0).toInt() != round)
        return counts;
    for (int i = 1; i < fields.size(); ++i)
        counts << fields.at(i).toLongLong();
    return counts;
}

// What one client received of the test host's flood of one round: the
// numbers each thread's messages carry, which must rise, and the drops
// that the notices report. Every gap in a thread's numbers must be covered
// by the notices that came between its two sides.
struct FloodTally
{
    explicit FloodTally(int round)
        : round(round), seen(floodThreads), noticedSinceLast(floodThreads, 0)
    {
    }

    void add(const DebugMessage &message)
    {
        if (message.category == "debugmessages") {
            const int count = droppedBy(message);
            if (count <= 0)
                problem = "not a drop notice: " + message.text;
            dropped += count;
            for (qint64 &noticed : noticedSinceLast)
                noticed += count;
            return;
        }
        if (message.category != "host.flood") {
            others << message.text;
            return;
        }
        const QByteArrayList fields = message.text.split(' ');
        const int thread = fields.value(2).toInt();
        const qint64 number = fields.value(3).toLongLong();
        if (fields.size() != 4 || fields.value(1).toInt() != round || thread != message.line
            || thread < 0 || thread >= floodThreads
            || (!seen.at(thread).isEmpty() && seen.at(thread).last() >= number)) {
            problem = "out of place: " + message.text;
            return;
        }
        if (!seen.at(thread).isEmpty())
            checkGap(thread, number - seen.at(thread).last() - 1, message.text);
        noticedSinceLast[thread] = 0;
        seen[thread] << number;
    }

    // After the flood: what each thread logged after the last message seen
    // of it was told by the notices that came since.
    void checkEnds(const QVector<qint64> &flooded)
    {
        for (int t = 0; t < floodThreads; ++t) {
            if (!seen.at(t).isEmpty())
                checkGap(t, flooded.at(t) - seen.at(t).last() - 1, "the flood's end");
        }
    }

    void checkGap(int thread, qint64 missing, const QByteArray &before)
    {
        if (missing > noticedSinceLast.at(thread) && gapProblem.isEmpty()) {
            gapProblem = QByteArray::number(missing) + " messages of thread "
                    + QByteArray::number(thread) + " missing before " + before + ", "
                    + QByteArray::number(noticedSinceLast.at(thread)) + " told";
        }
    }

    // Messages that thread logged from number on, as far as it was seen.
    qint64 shownFrom(int thread, qint64 number) const
    {
        const QVector<qint64> &numbers = seen.at(thread);
        return numbers.cend() - std::lower_bound(numbers.cbegin(), numbers.cend(), number);
    }

    qint64 lastSeen(int thread) const
    {
        return seen.at(thread).isEmpty() ? -1 : seen.at(thread).last();
    }

    const int round;
    QVector<QVector<qint64>> seen;
    QVector<qint64> noticedSinceLast;
    QByteArray gapProblem;
    qint64 dropped = 0;
    QByteArrayList others;
    QByteArray problem;
};

enum Going { Killed, Closes };
} // namespace
Q_DECLARE_METATYPE(Going)

void tst_Reconnect::cleanup()
{
    if (QTest::currentTestFailed() && host)
        qWarning("test host's standard error:\n%s", host->standardError().constData());
    host.reset();
}

quint16 tst_Reconnect::startHost(const QString &services, bool block)
{
    const quint16 port = HostProcess::freePort();
    host = std::make_unique<HostProcess>();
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
    if (!client->waitForHello(30000)) {
        qWarning("%s", qPrintable(client->problem()));
        return nullptr;
    }
    return client;
}

void tst_Reconnect::nextClientReceivesWhatFollowed_data()
{
    QTest::addColumn<Going>("going");
    // Qt's server answers the next client's hello as it takes the
    // connection when it blocks, and later otherwise.
    QTest::addColumn<bool>("block");
    QTest::newRow("killed, blocking") << Killed << true;
    QTest::newRow("closes, blocking") << Closes << true;
    QTest::newRow("killed") << Killed << false;
    QTest::newRow("closes") << Closes << false;
}

// Threads flood while the first client goes, killed or closing its end, and
// a second one comes. Every message logged after the first one went
// reaches the second or is counted in a notice that it receives, and it
// receives what waited for it in the queue since then.
void tst_Reconnect::nextClientReceivesWhatFollowed()
{
    QFETCH(Going, going);
    QFETCH(bool, block);
    // The loss came in some rounds only.
    const int rounds = 2;
    for (int round = 1; round <= rounds; ++round) {
        const quint16 port = startHost(QStringLiteral("DebugMessages"), block);
        // qtlogcat, reading as fast as it can; on SIGTERM it closes its end
        // of the connection.
        QProcess logcat;
        qint64 firstReceived = 0;
        connect(&logcat, &QProcess::readyReadStandardOutput, this,
                [&] { firstReceived += logcat.readAllStandardOutput().count('\n'); });
        logcat.start(QStringLiteral(LOGCAT), {QStringLiteral("--color=never"), QStringLiteral("--wait"),
                                              QStringLiteral("30"),
                                              QStringLiteral("127.0.0.1:%1").arg(port)});
        QVERIFY(host->waitForLine("READY", nullptr, 30000));
        QVERIFY(host->run("flood " + QByteArray::number(floodThreads)));
        QTRY_VERIFY_WITH_TIMEOUT(firstReceived >= 10000, 30000);
        if (going == Killed)
            logcat.kill();
        else
            logcat.terminate();
        QVERIFY(logcat.waitForFinished(10000));
        // What each thread has logged by the time the first client has
        // gone. The queue holds seconds' worth of messages by then: what
        // still went to the dead connection was logged long before.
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
        second.connectToHost(QStringLiteral("127.0.0.1"), port, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(opened || !failure.isEmpty(), 40000);
        QVERIFY2(opened, qPrintable(failure));
        // The flood goes on under the second client for a while.
        const auto pastTheMark = [&] {
            for (int t = 0; t < floodThreads; ++t) {
                if (tally.lastSeen(t) < mark.at(t) + 1000)
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(pastTheMark() || !failure.isEmpty(), 60000);
        QVERIFY(host->run("stop", 30000));
        QVERIFY(host->waitForLine("FLOODED ", &report));
        const QVector<qint64> flooded = floodCounts(report, 1);
        QCOMPARE(flooded.size(), floodThreads);
        QVERIFY(host->run("log after"));
        QTRY_VERIFY_WITH_TIMEOUT(tally.others.contains("after") || !failure.isEmpty(), 60000);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY2(tally.problem.isEmpty(), tally.problem.constData());
        tally.checkEnds(flooded);
        QVERIFY2(tally.gapProblem.isEmpty(),
                 qPrintable(QStringLiteral("round %1: %2").arg(round).arg(QString::fromUtf8(tally.gapProblem))));

        qint64 loggedAfterMark = 0;
        qint64 shownAfterMark = 0;
        qint64 shownBeforeMark = 0;
        for (int t = 0; t < floodThreads; ++t) {
            loggedAfterMark += flooded.at(t) - mark.at(t);
            const qint64 after = tally.shownFrom(t, mark.at(t));
            shownAfterMark += after;
            shownBeforeMark += tally.seen.at(t).size() - after;
        }
        const QString figures = QStringLiteral("round %1: %2 logged after the first client went, "
                                               "%3 of them shown, %4 counted dropped, %5 shown "
                                               "from before")
                                        .arg(round)
                                        .arg(loggedAfterMark)
                                        .arg(shownAfterMark)
                                        .arg(tally.dropped)
                                        .arg(shownBeforeMark);
        QVERIFY2(loggedAfterMark - shownAfterMark <= tally.dropped, qPrintable(figures));
        // Queued for the first client, and kept for this one.
        QVERIFY2(shownBeforeMark > 0, qPrintable(figures));
        host.reset();
    }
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
    const quint16 port = startHost();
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
    QVERIFY(host->waitForLine("READY", nullptr, 30000));
    QVERIFY(host->run("flood " + QByteArray::number(floodThreads)));
    QTRY_VERIFY_WITH_TIMEOUT(received >= 10000, 30000);
    host->run(command, 0);
    QVERIFY2(client->waitForClose(60000), qPrintable(client->problem()));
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
    QVERIFY(host->waitForLine("READY", nullptr, 30000));
    client->setRate(rate);
    QVERIFY(host->run("burst " + QByteArray::number(burst), 60000));
    QElapsedTimer sinceQuit;
    sinceQuit.start();
    QVERIFY(host->run("quit"));
    QVERIFY(host->waitForExit(120000));
    const qint64 endedAfterMs = sinceQuit.elapsed();
    client->setRate(-1);
    QVERIFY2(client->waitForClose(60000), qPrintable(client->problem()));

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
        if (!client || !host->waitForLine("READY", nullptr, 30000))
            return -1;
        // The client reads nothing until main() has returned: the queue and
        // the connection are full at quit(), and stay so until then.
        client->setRate(0);
        if (!host->run("burst 200000", 60000) || !host->run("quit")
            || !host->waitForLine("ENDING", nullptr, 30000))
            return -1;
        // Qt's server waits for the connection before it lets the
        // application end.
        client->setRate(-1);
        QByteArray ms;
        if (!host->waitForLine("HELD-UP ", &ms, 60000) || !host->waitForExit())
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

QTEST_GUILESS_MAIN(tst_Reconnect)
#include "tst_reconnect.moc"

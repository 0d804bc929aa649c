// SPDX-License-Identifier: BSD-3-Clause
#include "bursttally.h"
#include "hostprocess.h"
#include "throttledclient.h"

#include <QtCore/qtemporarydir.h>
#include <QtTest/QtTest>

#include <algorithm>
#include <memory>

// Through Qt's real connector, with a client that reads slowly or stops
// reading: the application holds no more than its queue for it, tells it
// what it dropped, and still gets its last words out at qFatal and exit(),
// over TCP and over a local socket.
enum Transport { Tcp, LocalSocket };
Q_DECLARE_METATYPE(Transport)

class tst_Pacing : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void stalledClientIsToldWhatWasDropped_data();
    void stalledClientIsToldWhatWasDropped();
    void reconnectedClientIsPacedToo();
    void lastWordsReachASlowClient_data();
    void lastWordsReachASlowClient();

private:
    // Starts the test host and connects to it; false if either failed.
    bool startHost(Transport transport, const QStringList &hostArguments);
    void stallThroughABurst(int firstMessage = 0);

    QTemporaryDir socketDir;
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<ThrottledClient> client;
};

namespace {
// Far more than the queue that the stalled tests give the host, and than
// what the kernel buffers for a small receive window.
constexpr int stalledBurst = 400000;
constexpr qint64 smallQueueBytes = 65536;
const QString smallQueue = QString::number(smallQueueBytes);
// What the plugin lets the connection hold before it holds batches back
// (its high-water mark), and the largest frame it writes at once.
constexpr qint64 highWaterMark = 256 * 1024;
constexpr qint64 largestFrame = 64 * 1024;
} // namespace

void tst_Pacing::cleanup()
{
    if (QTest::currentTestFailed() && host)
        qWarning("test host's standard error:\n%s", host->standardError().constData());
    client.reset();
    host.reset();
}

bool tst_Pacing::startHost(Transport transport, const QStringList &hostArguments)
{
    client = std::make_unique<ThrottledClient>();
    if (transport == Tcp) {
        const quint16 port = host->reservePort();
        host->startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages").arg(port),
                        hostArguments);
        client->connectToPort(port);
    } else {
        const QString path = socketDir.filePath(QStringLiteral("debug.socket"));
        if (!client->listen(path)) {
            qWarning("cannot listen on %s", qPrintable(path));
            return false;
        }
        host->startWith(QStringLiteral("file:%1,block,services:DebugMessages").arg(path),
                        hostArguments);
    }
    if (!client->waitForHello()) {
        qWarning("%s", qPrintable(client->problem()));
        return false;
    }
    return host->waitForLine("READY");
}

// A burst far beyond the queue while the client reads nothing; then the
// client reads again and one more message is logged. Counted from the
// client's firstMessage on.
void tst_Pacing::stallThroughABurst(int firstMessage)
{
    client->setRate(0);
    QVERIFY(host->run("burst " + QByteArray::number(stalledBurst)));
    // What the connection held for us as the burst ended, however fast the
    // host logged it.
    const qint64 held = client->unreadBytes();
    QVERIFY2(held >= 0, "the kernel did not say what the connection holds");
    const qint64 readBeforeStallEnds = client->bytesRead();
    client->setRate(-1);
    const QVector<DebugMessage> &received = client->messages();
    BurstTally tally;
    QByteArray problem;
    // A message out of place ends the wait as well; it is reported below.
    const auto accountedFor = [&] {
        tally = BurstTally();
        return !tallyBurst(received, stalledBurst, &tally, &problem, firstMessage)
                || tally.burst + tally.dropped >= stalledBurst;
    };
    // Once the whole burst is accounted for, the queue is empty again and
    // takes the next message.
    QVERIFY2(client->waitUntil(accountedFor),
             qPrintable(QStringLiteral("%1 shown, %2 dropped; %3")
                                .arg(tally.burst)
                                .arg(tally.dropped)
                                .arg(client->problem())));
    QVERIFY(host->run("log after"));
    QVERIFY2(client->waitUntil([&] { return received.last().text == "after"; }),
             qPrintable(client->problem()));
    QVERIFY2(client->problem().isEmpty(), qPrintable(client->problem()));

    tally = BurstTally();
    // What was kept stays in order.
    QVERIFY2(tallyBurst(received, stalledBurst, &tally, &problem, firstMessage),
             problem.constData());
    QCOMPARE(tally.burst + tally.dropped, stalledBurst);
    // The connection's backlog held back the hand-over, so the queue, not
    // the socket, took the burst: beyond what the connection held, the
    // client read only what the high-water mark lets Qt's server buffer
    // (with the frame that passed it) and the small queue, then the notice
    // and the message after.
    const qint64 readAfterStall = client->bytesRead() - readBeforeStallEnds;
    const qint64 bound = held + highWaterMark + largestFrame + smallQueueBytes + 4096;
    QVERIFY2(readAfterStall <= bound,
             qPrintable(QStringLiteral("%1 bytes read after the stall, where the connection held "
                                       "%2; %3 shown, %4 dropped")
                                .arg(readAfterStall)
                                .arg(held)
                                .arg(tally.burst)
                                .arg(tally.dropped)));
}

void tst_Pacing::stalledClientIsToldWhatWasDropped_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::newRow("TCP") << Tcp;
    QTest::newRow("local socket") << LocalSocket;
}

void tst_Pacing::stalledClientIsToldWhatWasDropped()
{
    QFETCH(Transport, transport);
    host = std::make_unique<HostProcess>();
    host->setEnvironmentVariable(QStringLiteral("DEBUGMESSAGES_TEST_QUEUE_CAPACITY"), smallQueue);
    QVERIFY(startHost(transport, {QStringLiteral("--count-only")}));
    stallThroughABurst();
}

void tst_Pacing::reconnectedClientIsPacedToo()
{
    host = std::make_unique<HostProcess>();
    host->setEnvironmentVariable(QStringLiteral("DEBUGMESSAGES_TEST_QUEUE_CAPACITY"), smallQueue);
    const quint16 port = host->reservePort();
    host->startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages").arg(port),
                    {QStringLiteral("--count-only")});
    client = std::make_unique<ThrottledClient>();
    client->connectToPort(port);
    QVERIFY2(client->waitForHello(), qPrintable(client->problem()));
    QVERIFY(host->waitForLine("READY"));
    // The first client goes while the hand-over waits for it.
    client->setRate(0);
    QVERIFY(host->run("burst " + QByteArray::number(stalledBurst)));
    client->close();

    // Qt's server takes the next client once it has seen the first go.
    client = std::make_unique<ThrottledClient>();
    client->connectToPort(port);
    QVERIFY2(client->waitForHello(), qPrintable(client->problem()));
    QVERIFY(host->run("log second"));
    // What the first client left may come first, in order.
    const QVector<DebugMessage> &received = client->messages();
    const auto second = [&] { return !received.isEmpty() && received.last().text == "second"; };
    QVERIFY2(client->waitUntil(second), qPrintable(client->problem()));
    stallThroughABurst(received.size());
}

void tst_Pacing::lastWordsReachASlowClient_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("fatal");

    QTest::newRow("exit(), TCP") << Tcp << QByteArray("exit") << false;
    QTest::newRow("qFatal, TCP") << Tcp << QByteArray("fatal") << true;
    QTest::newRow("exit(), local socket") << LocalSocket << QByteArray("exit") << false;
    QTest::newRow("qFatal, local socket") << LocalSocket << QByteArray("fatal") << true;
}

void tst_Pacing::lastWordsReachASlowClient()
{
    QFETCH(Transport, transport);
    QFETCH(QByteArray, command);
    QFETCH(bool, fatal);
    // No smaller: over TCP the kernel's buffers, and what the client reads
    // while the host logs, take well over half of it, so that half as many
    // get through even if the application does not wait for the client at
    // its end.
    const int burst = 100000;

    host = std::make_unique<HostProcess>();
    QVERIFY(startHost(transport, {QStringLiteral("--count-only")}));
    // Slower than the host logs, fast enough to take the burst (about
    // 8 MB) well within the application's one second for its last words.
    client->setRate(32 * 1024 * 1024);
    host->run(command + ' ' + QByteArray::number(burst), 0);

    const int expected = burst + (fatal ? 1 : 0);
    QVERIFY2(client->waitForClose(), qPrintable(client->problem()));
    QVERIFY(host->waitForExit());
    // The connector's own words while it connected are not the test's.
    QVector<DebugMessage> received = client->messages();
    received.erase(std::remove_if(received.begin(), received.end(),
                                  [](const DebugMessage &message) {
                                      return message.category != "host.burst";
                                  }),
                   received.end());
    QVERIFY2(client->problem().isEmpty(), qPrintable(client->problem()));
    QCOMPARE(received.size(), expected);
    for (int i = 0; i < burst; ++i)
        QVERIFY2(isBurst(received.at(i), i), received.at(i).text.constData());
    if (fatal) {
        QCOMPARE(received.last().type, int(QtFatalMsg));
        QCOMPARE(received.last().text, QByteArray("fatal end"));
        QCOMPARE(host->exitStatus(), QProcess::CrashExit);
    }
}

QTEST_GUILESS_MAIN(tst_Pacing)
#include "tst_pacing.moc"

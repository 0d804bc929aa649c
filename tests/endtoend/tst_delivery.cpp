// SPDX-License-Identifier: BSD-3-Clause
#include "bursttally.h"
#include "hostprocess.h"
#include "messagecollector.h"

#include <QtCore/qelapsedtimer.h>
#include <QtTest/QtTest>

#include <memory>

// How messages reach the client through Qt's real connector, which sends
// from a thread of its own: at a crash, at exit(), from the connector's own
// thread, and when the client falls behind.
class tst_Delivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void lastMessagesBeforeTheEnd_data();
    void lastMessagesBeforeTheEnd();
    void messagesLoggedOnTheConnectorThread();
    void messageLongerThanAFrame();
    void fatalMessageWithAStalledConnector();
    void forwardingGoesOnAfterAFatalCallReturns_data();
    void forwardingGoesOnAfterAFatalCallReturns();
    void overflowIsCountedAndReported();

private:
    // Starts the test host and connects to it; false if either failed.
    bool startHost(const QStringList &hostArguments = {});
    // Until the host's connection and service are in that state, as
    // "connected enabled".
    bool waitForServiceState(const QByteArray &state);

    std::unique_ptr<HostProcess> host;
    std::unique_ptr<MessageCollector> client;
};

bool tst_Delivery::startHost(const QStringList &hostArguments)
{
    const quint16 port = HostProcess::freePort();
    host->startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages").arg(port),
                    hostArguments);
    client = std::make_unique<MessageCollector>();
    if (!client->open(port)) {
        qWarning("%s", qPrintable(client->problem()));
        return false;
    }
    return host->waitForLine("READY");
}

bool tst_Delivery::waitForServiceState(const QByteArray &state)
{
    QElapsedTimer waited;
    waited.start();
    QByteArray line;
    do {
        if (!host->run("connection") || !host->waitForLine("CONNECTION ", &line))
            return false;
        if (line == state)
            return true;
        QTest::qWait(10);
    } while (waited.elapsed() < 5000);
    qWarning("the host's state stayed %s", line.constData());
    return false;
}

void tst_Delivery::initTestCase()
{
    // A client that cannot reach the test host at all fails here, once,
    // rather than in every test function after it.
    host = std::make_unique<HostProcess>();
    QVERIFY(startHost());
    QVERIFY(host->run("quit"));
    QVERIFY(host->waitForExit());
    cleanup();
}

void tst_Delivery::cleanup()
{
    if (QTest::currentTestFailed() && host)
        qWarning("test host's standard error:\n%s", host->standardError().constData());
    client.reset();
    host.reset();
}

void tst_Delivery::lastMessagesBeforeTheEnd_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("burst");
    QTest::addColumn<bool>("fatal");
    // How long the connector's thread is kept busy before the burst, and a
    // queue capacity for the burst to overflow (0: the plugin's own).
    QTest::addColumn<int>("busyMs");
    QTest::addColumn<int>("capacity");
    // Whether the end must come well before the second that the plugin
    // would wait for the connector at most.
    QTest::addColumn<bool>("prompt");

    QTest::newRow("qFatal on the main thread") << QByteArray("fatal") << 1000 << true << 0 << 0 << true;
    QTest::newRow("qFatal on a worker thread") << QByteArray("fatal-on-worker") << 1000 << true << 0 << 0 << true;
    QTest::newRow("qFatal alone") << QByteArray("fatal") << 0 << true << 0 << 0 << true;
    QTest::newRow("qFatal with the queue full") << QByteArray("fatal") << 1000 << true << 200 << 4096 << true;
    QTest::newRow("exit() after 1") << QByteArray("exit") << 1 << false << 0 << 0 << true;
    QTest::newRow("exit() after 1000") << QByteArray("exit") << 1000 << false << 0 << 0 << true;
    QTest::newRow("exit() after 1000, connector busy") << QByteArray("exit") << 1000 << false << 200 << 0 << true;
    // How long the connector takes to send them depends on the machine.
    QTest::newRow("exit() after 100000") << QByteArray("exit") << 100000 << false << 0 << 0 << false;
}

void tst_Delivery::lastMessagesBeforeTheEnd()
{
    QFETCH(QByteArray, command);
    QFETCH(int, burst);
    QFETCH(bool, fatal);
    QFETCH(int, busyMs);
    QFETCH(int, capacity);
    QFETCH(bool, prompt);

    host = std::make_unique<HostProcess>();
    if (capacity > 0)
        host->setEnvironmentVariable(QStringLiteral("DEBUGMESSAGES_TEST_QUEUE_CAPACITY"),
                                     QString::number(capacity));
    QVERIFY(startHost({QStringLiteral("--count-only")}));
    host->run(command + ' ' + QByteArray::number(burst) + ' ' + QByteArray::number(busyMs), 0);

    QVERIFY2(client->waitForClose(60000), qPrintable(client->problem()));
    const QVector<DebugMessage> &received = client->messages();
    BurstTally tally;
    QByteArray problem;
    // One thread's messages, in the order they were logged.
    QVERIFY2(tallyBurst(received, burst, &tally, &problem), problem.constData());
    // Nothing went missing without a word, and only an overflowing queue
    // dropped anything.
    QCOMPARE(tally.burst + tally.dropped, burst);
    QCOMPARE(tally.dropped > 0, capacity > 0);
    QCOMPARE(tally.others, fatal ? 1 : 0);

    QVERIFY(host->waitForExit());
    if (fatal) {
        // Last, after any drop notice.
        QCOMPARE(received.last().type, int(QtFatalMsg));
        QCOMPARE(received.last().text, QByteArray("fatal end"));
        // The application's own handler still had the last word.
        QVERIFY(host->waitForLine("FATAL fatal end"));
        QCOMPARE(host->exitStatus(), QProcess::CrashExit);
    }
    QByteArray heldUp;
    QVERIFY(host->waitForLine("HELD-UP ", &heldUp));
    if (prompt)
        QVERIFY2(heldUp.toInt() < 750, heldUp.constData());
}

void tst_Delivery::messagesLoggedOnTheConnectorThread()
{
    host = std::make_unique<HostProcess>();
    QVERIFY(startHost());
    // Each burst is queued; the connector's thread hands it over before its
    // own messages, which it sends at once: the first burst has most likely
    // gone by then, the second is still waiting in the queue.
    QVERIFY(host->run("burst 3"));
    QVERIFY(host->run("log-on-connector 2 3"));
    QVERIFY2(client->waitForMessages(8), qPrintable(client->problem()));
    const QVector<DebugMessage> &received = client->messages();
    QCOMPARE(received.size(), 8);
    const int lines[] = {0, 1, 2, 0, 1, 2, 0, 1};
    for (int i = 0; i < 8; ++i)
        QVERIFY2(isBurst(received.at(i), lines[i]), received.at(i).text.constData());
    QCOMPARE(host->handled().size(), 8);
}

void tst_Delivery::messageLongerThanAFrame()
{
    host = std::make_unique<HostProcess>();
    QVERIFY(startHost({QStringLiteral("--count-only")}));
    // Held up, the connector's thread finds in one batch more than a frame
    // of short messages, then one longer than a frame, then a few more.
    const int burst = 2000;
    const int length = 70000;
    QVERIFY(host->run("busy 200"));
    QVERIFY(host->run("burst " + QByteArray::number(burst)));
    QVERIFY(host->run("long " + QByteArray::number(length)));
    QVERIFY(host->run("burst 3"));

    QVERIFY2(client->waitForMessages(burst + 4), qPrintable(client->problem()));
    const QVector<DebugMessage> &received = client->messages();
    QCOMPARE(received.size(), burst + 4);
    for (int i = 0; i < burst; ++i)
        QVERIFY2(isBurst(received.at(i), i), received.at(i).text.constData());
    const DebugMessage &longOne = received.at(burst);
    QCOMPARE(longOne.category, QByteArray("host.long"));
    QCOMPARE(longOne.line, length);
    QCOMPARE(longOne.text, QByteArray(length, 'x'));
    for (int i = 0; i < 3; ++i)
        QVERIFY2(isBurst(received.at(burst + 1 + i), i), received.at(burst + 1 + i).text.constData());
}

void tst_Delivery::fatalMessageWithAStalledConnector()
{
    host = std::make_unique<HostProcess>();
    QVERIFY(startHost());
    const int stallMs = 60000;
    QVERIFY(host->run("busy " + QByteArray::number(stallMs)));
    QElapsedTimer clock;
    clock.start();
    host->run("fatal 10", 0);
    // The fatal message waits for the connector only so long, then goes on
    // to the application's handler, and Qt aborts.
    QVERIFY(host->waitForLine("FATAL fatal end", nullptr, stallMs / 2));
    QVERIFY(host->waitForExit(stallMs / 2));
    QCOMPARE(host->exitStatus(), QProcess::CrashExit);
    QVERIFY2(clock.elapsed() < stallMs / 2, QByteArray::number(clock.elapsed()).constData());
    QCOMPARE(host->handled().size(), 11);
}

void tst_Delivery::forwardingGoesOnAfterAFatalCallReturns_data()
{
    QTest::addColumn<QByteArray>("how");
    QTest::newRow("the installed handler called with it") << QByteArray("direct");
    QTest::newRow("a handler over ours recovers from qFatal") << QByteArray("recover");
}

// A fatal message holds back what follows it only while its call is in
// progress: once the call is over and the application goes on, so does
// forwarding, with the service switched off and on as well.
void tst_Delivery::forwardingGoesOnAfterAFatalCallReturns()
{
    QFETCH(QByteArray, how);
    host = std::make_unique<HostProcess>();
    QVERIFY(startHost());
    QVERIFY(host->run("log before"));
    QVERIFY(host->run("fatal-returns " + how));
    QVERIFY(host->waitForLine("FATAL returning fatal"));
    QVERIFY(host->run("log after"));
    QVERIFY(host->run("burst 100"));
    // A client drops what comes for a service it no longer asks for.
    QVERIFY2(client->waitForMessage(
                     [](const DebugMessage &message) { return message.text == "burst 99"; }, 5000),
             qPrintable(client->problem()));
    client->connection().setServices({});
    QVERIFY(waitForServiceState("connected off"));
    QVERIFY(host->run("log while-off"));
    client->connection().setServices({QStringLiteral("DebugMessages")});
    QVERIFY(waitForServiceState("connected enabled"));
    QVERIFY(host->run("log after-switching"));
    const bool arrived = client->waitForMessage(
            [](const DebugMessage &message) { return message.text == "after-switching"; }, 5000);
    QByteArrayList texts;
    for (const DebugMessage &message : client->messages())
        texts += message.text;
    QVERIFY2(arrived, qPrintable(client->problem() + QLatin1String(": ") + QString::fromUtf8(texts.join('|'))));
    QByteArrayList expected{"before", "returning fatal", "after"};
    for (int m = 0; m < 100; ++m)
        expected += "burst " + QByteArray::number(m);
    expected += "after-switching";
    QCOMPARE(texts, expected);
    QCOMPARE(client->messages().at(1).type, int(QtFatalMsg));
}

void tst_Delivery::overflowIsCountedAndReported()
{
    const int burst = 5000;
    host = std::make_unique<HostProcess>();
    host->setEnvironmentVariable(QStringLiteral("DEBUGMESSAGES_TEST_QUEUE_CAPACITY"),
                                 QStringLiteral("4096"));
    QVERIFY(startHost({QStringLiteral("--count-only")}));
    // The connector's thread is held up while the burst fills the queue.
    QVERIFY(host->run("busy 500"));
    QVERIFY(host->run("burst " + QByteArray::number(burst)));
    QVERIFY2(client->waitForMessage([](const DebugMessage &message) { return droppedBy(message) > 0; }),
             qPrintable(client->problem()));

    // Once the queue has room again, messages get through as before, and
    // not only as many as it holds: rounds of a few, each awaited, that
    // together are more than it holds.
    const int rounds = 4;
    const int perRound = 25;
    for (int round = 0; round < rounds; ++round) {
        QByteArray text;
        for (int m = 0; m < perRound; ++m) {
            text = "after " + QByteArray::number(round * perRound + m);
            QVERIFY(host->run("log " + text.replace(' ', '-')));
        }
        QVERIFY2(client->waitForMessage([&](const DebugMessage &message) { return message.text == text; }),
                 qPrintable(client->problem()));
    }

    const QVector<DebugMessage> &received = client->messages();
    BurstTally tally;
    QByteArray problem;
    // What was kept stays in order.
    QVERIFY2(tallyBurst(received, burst, &tally, &problem), problem.constData());
    QVERIFY(tally.notices >= 1);
    QVERIFY(tally.dropped > 0);
    // Nothing went missing without a word.
    QCOMPARE(tally.burst + tally.dropped, burst);
    QCOMPARE(tally.others, rounds * perRound);
    QByteArrayList after;
    qint64 firstBurstTimestamp = -1;
    qint64 lastTimestamp = -1;
    for (const DebugMessage &message : received) {
        if (message.category == "default")
            after << message.text;
        else if (firstBurstTimestamp < 0 && message.category == "host.burst")
            firstBurstTimestamp = message.timestamp;
        lastTimestamp = message.timestamp;
    }
    for (int i = 0; i < rounds * perRound; ++i)
        QCOMPARE(after.value(i), "after-" + QByteArray::number(i));
    // A notice is stamped when it is made, on the messages' own clock: after
    // the first message of the burst, before the last message logged.
    for (const DebugMessage &message : received) {
        if (droppedBy(message) > 0) {
            QVERIFY2(message.timestamp >= firstBurstTimestamp
                             && message.timestamp <= lastTimestamp,
                     qPrintable(QStringLiteral("notice at %1 ns, burst from %2 ns, last at %3 ns")
                                        .arg(message.timestamp)
                                        .arg(firstBurstTimestamp)
                                        .arg(lastTimestamp)));
        }
    }
    // Every message still reached the application's own handler.
    QVERIFY(host->run("count"));
    QByteArray count;
    QVERIFY(host->waitForLine("COUNT ", &count));
    QCOMPARE(count.toInt(), burst + rounds * perRound);
}

QTEST_GUILESS_MAIN(tst_Delivery)
#include "tst_delivery.moc"

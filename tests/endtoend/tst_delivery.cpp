// SPDX-License-Identifier: BSD-3-Clause
#include "hostprocess.h"
#include "messagecollector.h"

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qregularexpression.h>
#include <QtTest/QtTest>

#include <memory>

// How messages reach the client through Qt's real connector, which sends
// from a thread of its own: at a crash, at exit(), from the connector's own
// thread, and when the client falls behind.
class tst_Delivery : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void lastMessagesBeforeTheEnd_data();
    void lastMessagesBeforeTheEnd();
    void messagesLoggedOnTheConnectorThread();
    void fatalMessageWithAStalledConnector();
    void overflowIsCountedAndReported();

private:
    // Starts the test host and connects to it; false if either failed.
    bool startHost(const QStringList &hostArguments = {});
    static bool isBurst(const DebugMessage &message, int index);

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

void tst_Delivery::cleanup()
{
    if (QTest::currentTestFailed() && host)
        qWarning("test host's standard error:\n%s", host->standardError().constData());
    client.reset();
    host.reset();
}

// The test host's bursts are warnings "burst N" with N also in the line.
bool tst_Delivery::isBurst(const DebugMessage &message, int index)
{
    return message.type == QtWarningMsg && message.category == "host.burst"
            && message.line == index && message.text == "burst " + QByteArray::number(index);
}

void tst_Delivery::lastMessagesBeforeTheEnd_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("burst");
    QTest::addColumn<bool>("fatal");

    QTest::newRow("qFatal on the main thread") << QByteArray("fatal") << 1000 << true;
    QTest::newRow("qFatal on a worker thread") << QByteArray("fatal-on-worker") << 1000 << true;
    QTest::newRow("qFatal alone") << QByteArray("fatal") << 0 << true;
    QTest::newRow("exit() after 1") << QByteArray("exit") << 1 << false;
    QTest::newRow("exit() after 1000") << QByteArray("exit") << 1000 << false;
    QTest::newRow("exit() after 100000") << QByteArray("exit") << 100000 << false;
}

void tst_Delivery::lastMessagesBeforeTheEnd()
{
    QFETCH(QByteArray, command);
    QFETCH(int, burst);
    QFETCH(bool, fatal);

    host = std::make_unique<HostProcess>();
    QVERIFY(startHost({QStringLiteral("--count-only")}));
    host->run(command + ' ' + QByteArray::number(burst), 0);

    const int expected = burst + (fatal ? 1 : 0);
    QVERIFY2(client->waitForMessages(expected, 60000), qPrintable(client->problem()));
    QVERIFY2(client->waitForClose(), qPrintable(client->problem()));
    const QVector<DebugMessage> &received = client->messages();
    QCOMPARE(received.size(), expected);
    // One thread's messages, in the order they were logged.
    for (int i = 0; i < burst; ++i)
        QVERIFY2(isBurst(received.at(i), i), received.at(i).text.constData());

    QVERIFY(host->waitForExit());
    if (fatal) {
        QCOMPARE(received.last().type, int(QtFatalMsg));
        QCOMPARE(received.last().text, QByteArray("fatal end"));
        // The application's own handler still had the last word.
        QVERIFY(host->waitForLine("FATAL fatal end"));
        QCOMPARE(host->exitStatus(), QProcess::CrashExit);
    }
}

void tst_Delivery::messagesLoggedOnTheConnectorThread()
{
    host = std::make_unique<HostProcess>();
    QVERIFY(startHost());
    // The burst is queued; the connector's thread hands it over before its
    // own messages, which it sends at once.
    QVERIFY(host->run("burst 3"));
    QVERIFY(host->run("log-on-connector 2"));
    QVERIFY2(client->waitForMessages(5), qPrintable(client->problem()));
    const QVector<DebugMessage> &received = client->messages();
    QCOMPARE(received.size(), 5);
    for (int i = 0; i < 3; ++i)
        QVERIFY(isBurst(received.at(i), i));
    QVERIFY(isBurst(received.at(3), 0));
    QVERIFY(isBurst(received.at(4), 1));
    QCOMPARE(host->handled().size(), 5);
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
    const auto inCategory = [](const QByteArray &category) {
        return [category](const DebugMessage &message) { return message.category == category; };
    };
    QVERIFY2(client->waitForMessage(inCategory("debugmessages")), qPrintable(client->problem()));
    // Once the queue has room again, messages get through as before.
    QVERIFY(host->run("log after"));
    QVERIFY2(client->waitForMessage(inCategory("default")), qPrintable(client->problem()));
    const QVector<DebugMessage> &received = client->messages();

    const QRegularExpression notice(
            QStringLiteral("^DebugMessages: (\\d+) messages were dropped: "));
    int burstReceived = 0;
    int lastLine = -1;
    int dropped = 0;
    int notices = 0;
    for (const DebugMessage &message : received) {
        if (message.category == "host.burst") {
            // What was kept stays in order.
            QVERIFY(isBurst(message, message.line));
            QVERIFY(message.line > lastLine);
            lastLine = message.line;
            ++burstReceived;
        } else if (message.category == "debugmessages") {
            const QRegularExpressionMatch match = notice.match(QString::fromUtf8(message.text));
            QVERIFY2(match.hasMatch(), message.text.constData());
            QCOMPARE(message.type, int(QtWarningMsg));
            dropped += match.captured(1).toInt();
            ++notices;
        }
    }
    QVERIFY(notices >= 1);
    QVERIFY(dropped > 0);
    // Nothing went missing without a word.
    QCOMPARE(burstReceived + dropped, burst);
    QCOMPARE(received.last().text, QByteArray("after"));
    // Every message still reached the application's own handler.
    QVERIFY(host->run("count"));
    QByteArray count;
    QVERIFY(host->waitForLine("COUNT ", &count));
    QCOMPARE(count.toInt(), burst + 1);
}

QTEST_GUILESS_MAIN(tst_Delivery)
#include "tst_delivery.moc"

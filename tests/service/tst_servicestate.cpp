// SPDX-License-Identifier: BSD-3-Clause
#include "handlerrecorder.h"

#include <forwardingmessagehandler.h>
#include <qdebugmessageserviceimpl.h>

#include <QtTest/QtTest>

#include <memory>

// Switching the process-wide handler, driven as the connector drives it.
class tst_ServiceState : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void transitions_data();
    void transitions();
    void destroyedWhileEnabled_data();
    void destroyedWhileEnabled();
    void noServiceFallsBackToDisplacedHandler();
    void ignoresClientData();

private:
    // The handler that was in force before init(), kept so that cleanup() can put it back.
    QtMessageHandler testlibHandler = nullptr;
};

// Turns a handler into a letter that the tables can name and a failed QCOMPARE can show; '?'
// stands for any handler other than these three, Qt's default one included.
static char nameOf(QtMessageHandler handler)
{
    if (handler == HandlerRecorder::handlerA)
        return 'A';
    if (handler == HandlerRecorder::handlerB)
        return 'B';
    if (handler == forwardingMessageHandler)
        return 'F';
    return '?';
}

// Steps: E, N, U enter Enabled, NotConnected, Unavailable as the connector
// does it; B is another party installing its handler over whatever is in force.
static void runSteps(QDebugMessageServiceImpl *service, const QString &steps)
{
    for (const QChar step : steps) {
        switch (step.toLatin1()) {
        case 'B':
            qInstallMessageHandler(HandlerRecorder::handlerB);
            break;
        case 'E':
        case 'N':
        case 'U': {
            const auto state = step == QLatin1Char('E') ? QQmlDebugService::Enabled
                    : step == QLatin1Char('N')          ? QQmlDebugService::NotConnected
                                                        : QQmlDebugService::Unavailable;
            // The order matters: in the first call the service still has its old state, and by the
            // last one it has the new state.
            service->stateAboutToBeChanged(state);
            service->setState(state);
            service->stateChanged(state);
            break;
        }
        default:
            // Returns from runSteps() only: the steps left are dropped and the test is marked
            // failed, but the calling test function goes on.
            QFAIL("unknown step");
        }
    }
}

// Runs before each data row too. Handler A becomes the one that a first enabling displaces, and
// take() drops what an earlier row left in the process-wide record.
void tst_ServiceState::init()
{
    testlibHandler = qInstallMessageHandler(HandlerRecorder::handlerA);
    HandlerRecorder::take();
}

void tst_ServiceState::cleanup()
{
    // Runs after a failed check as well, so whatever handler a row left in force does not reach
    // the next one.
    qInstallMessageHandler(testlibHandler);
}

void tst_ServiceState::transitions_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<char>("inForce");
    QTest::addColumn<char>("chainedTo");

    // chainedTo is where forwardMessage hands the message on: the handler
    // that the last enabling displaced.
    QTest::newRow("enable") << "E" << 'F' << 'A';
    // A second enabling must not take our own handler for the displaced one, or a forwarded
    // message would come back to it; A stays the one chained to.
    QTest::newRow("enable twice") << "EE" << 'F' << 'A';
    QTest::newRow("enable twice, leave") << "EEN" << 'A' << 'A';
    QTest::newRow("leave for NotConnected") << "EN" << 'A' << 'A';
    QTest::newRow("leave for Unavailable") << "EU" << 'A' << 'A';
    QTest::newRow("never enabled, NotConnected") << "N" << 'A' << '-';
    QTest::newRow("never enabled, Unavailable") << "U" << 'A' << '-';
    QTest::newRow("never enabled, Unavailable twice") << "UU" << 'A' << '-';
    QTest::newRow("other party over ours, leave") << "EBU" << 'B' << 'A';
    // Step by step: E puts F over A, B displaces F, U finds B in force and leaves it there, and
    // the second E puts F over B. The handler chained to is therefore B and no longer A.
    QTest::newRow("other party over ours, leave, enable") << "EBUE" << 'F' << 'B';
    QTest::newRow("enable again takes the handler afresh") << "ENBE" << 'F' << 'B';
    QTest::newRow("enable again, leave") << "ENBEN" << 'B' << 'B';
}

void tst_ServiceState::transitions()
{
    QFETCH(QString, steps);
    QFETCH(char, inForce);
    QFETCH(char, chainedTo);

    QDebugMessageServiceImpl service;
    runSteps(&service, steps);
    QCOMPARE(nameOf(HandlerRecorder::current()), inForce);

    int packets = 0;
    connect(&service, &QQmlDebugService::messageToClient, this, [&] { ++packets; });
    QMessageLogContext context("file.cpp", 3, "void f()", "cat");
    HandlerRecorder::take();
    service.forwardMessage(QtWarningMsg, context, QStringLiteral("chained"));
    // One packet is expected in every row, also in those never enabled: forwardMessage() called
    // directly sends whatever the state.
    QCOMPARE(packets, 1);

    const QVector<RecordedMessage> received = HandlerRecorder::take();
    if (chainedTo == '-') {
        // Never enabled: nothing was displaced, so nothing is chained.
        QVERIFY(received.isEmpty());
    } else {
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().handler, chainedTo);
        QCOMPARE(received.first().text, QStringLiteral("chained"));
    }
}

void tst_ServiceState::destroyedWhileEnabled_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<char>("inForce");

    QTest::newRow("enabled") << "E" << 'A';
    QTest::newRow("other party over ours") << "EB" << 'B';
    QTest::newRow("disabled before") << "EN" << 'A';
    QTest::newRow("disabled, other party installed") << "ENB" << 'B';
}

void tst_ServiceState::destroyedWhileEnabled()
{
    QFETCH(QString, steps);
    QFETCH(char, inForce);

    auto service = std::make_unique<QDebugMessageServiceImpl>();
    runSteps(service.get(), steps);
    // Destroying the service is the step under test, so it happens before the handler is read: it
    // must give A back if F is in force, but leave B alone.
    service.reset();
    QCOMPARE(nameOf(HandlerRecorder::current()), inForce);
}

void tst_ServiceState::noServiceFallsBackToDisplacedHandler()
{
    // No connector runs in this process, so the handler finds no service:
    // the message must still reach the handler that was displaced.
    QDebugMessageServiceImpl service;
    int packets = 0;
    connect(&service, &QQmlDebugService::messageToClient, this, [&] { ++packets; });
    runSteps(&service, QStringLiteral("E"));
    qWarning("no connector");
    // B goes over F, so leaving Enabled must not reinstall A. F is then out of force but still
    // callable, which the direct call below relies on.
    runSteps(&service, QStringLiteral("BN"));
    QCOMPARE(nameOf(HandlerRecorder::current()), 'B');

    // The other party chains to the handler it displaced, ours, after our
    // service has left.
    forwardingMessageHandler(QtCriticalMsg, QMessageLogContext(), QStringLiteral("chained late"));

    const QVector<RecordedMessage> received = HandlerRecorder::take();
    QCOMPARE(packets, 0);
    // Both messages arrive at A and none at B, as B only records and does not chain. The second
    // shows that the displaced handler is still known after the service has left Enabled.
    QCOMPARE(received.size(), 2);
    QCOMPARE(received.at(0).handler, 'A');
    QCOMPARE(received.at(0).text, QStringLiteral("no connector"));
    QCOMPARE(received.at(0).type, QtWarningMsg);
    QCOMPARE(received.at(1).handler, 'A');
    QCOMPARE(received.at(1).text, QStringLiteral("chained late"));
}

void tst_ServiceState::ignoresClientData()
{
    QDebugMessageServiceImpl service;
    runSteps(&service, QStringLiteral("E"));
    int packets = 0;
    connect(&service, &QQmlDebugService::messageToClient, this, [&] { ++packets; });
    // Shaped like a streamed byte array, a big-endian length of 7 and then seven letters; the
    // empty array after it is the other extreme. Neither may cause a reply or change the handler.
    service.messageReceived(QByteArray::fromHex("00000007") + "MESSAGE");
    service.messageReceived(QByteArray());
    QCOMPARE(packets, 0);
    QCOMPARE(nameOf(HandlerRecorder::current()), 'F');
}

QTEST_GUILESS_MAIN(tst_ServiceState)
#include "tst_servicestate.moc"

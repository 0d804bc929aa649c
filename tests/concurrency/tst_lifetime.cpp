// SPDX-License-Identifier: BSD-3-Clause
#include "inprocessdebugging.h"
#include "joiningthread.h"

#include <private/qqmldebugservice_p.h>
#include <private/qqmldebugconnector_p.h>
#include <private/qqmldebugservicefactory_p.h>

#include <QtCore/qpluginloader.h>
#include <QtTest/QtTest>

#include <atomic>
#include <memory>
#include <vector>

// The factory and its service destroyed while threads log, and a handler
// installed over ours that goes on calling ours after the service is gone.
class tst_Lifetime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void destroyedWhileLogging();
    void constructedWhileEnabled();
    void destroyedByItsOwnReceiver_data();
    void destroyedByItsOwnReceiver();

private:
    QQmlDebugService *service = nullptr;
};

namespace {
constexpr int threadCount = 8;

thread_local QByteArray expectedText;
thread_local int handledThisCall = 0;
std::atomic<int> altered{0};
std::atomic<int> packets{0};

void previousHandler(QtMsgType, const QMessageLogContext &, const QString &text)
{
    if (expectedText.isEmpty())
        return;
    ++handledThisCall;
    if (text.toUtf8() != expectedText)
        ++altered;
}

// Set before the other party is installed: loggers call it at once.
std::atomic<QtMessageHandler> displacedByOther{nullptr};
void otherParty(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    displacedByOther.load()(type, context, text);
}

// A service of the test's own from the plugin's factory, where none is
// registered under its key, enabled with previousHandler in force: the test
// deletes it, or it goes with its factory.
class OwnService
{
public:
    bool create()
    {
        QQmlDebugConnector *connector = QQmlDebugConnector::instance();
        if (!connector || connector->service(QStringLiteral("DebugMessages")))
            return false;
        qInstallMessageHandler(previousHandler);
        auto *serviceFactory = qobject_cast<QQmlDebugServiceFactory *>(loader.instance());
        if (!serviceFactory)
            return false;
        factory.reset(serviceFactory);
        service = serviceFactory->create(QStringLiteral("DebugMessages"));
        if (!service)
            return false;
        setServiceState(service, QQmlDebugService::Enabled);
        return true;
    }

    QPointer<QQmlDebugService> service;

private:
    QPluginLoader loader{QStringLiteral(PLUGIN_FILE)};
    std::unique_ptr<QObject> factory;
};

QtMessageHandler handlerInForce()
{
    const QtMessageHandler handler = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(handler);
    return handler;
}

// Threads that log until told to stop, each message checked to reach the
// previous handler exactly once.
class Loggers
{
public:
    Loggers()
    {
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([this, t] {
                for (int m = 0; !stop; ++m) {
                    expectedText = "thread " + QByteArray::number(t) + " message "
                            + QByteArray::number(m);
                    handledThisCall = 0;
                    QMessageLogger("lifetime.cpp", t, "worker", "lifetime").warning("%s",
                            expectedText.constData());
                    if (handledThisCall != 1)
                        ++wrongCount;
                    ++logged;
                }
                expectedText.clear();
            });
        }
    }
    // Also when a check has failed: the loggers must not outlive what they use.
    ~Loggers() { finish(); }
    // Lets the loggers run on for a while, whatever the main thread did, and
    // on a loaded machine for as long as they need to log a message each;
    // false if they did not get on.
    bool runFor(int ms)
    {
        const int before = logged;
        QTest::qSleep(ms);
        const QDeadlineTimer deadline(10000);
        while (logged < before + threadCount && !deadline.hasExpired())
            QTest::qSleep(1);
        return logged >= before + threadCount;
    }
    int finish()
    {
        stop = true;
        for (JoiningThread &thread : threads)
            thread.join();
        return wrongCount;
    }

private:
    std::vector<JoiningThread> threads;
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::atomic<int> wrongCount{0};
};

void enable(QQmlDebugService *service)
{
    QObject::connect(service, &QQmlDebugService::messageToClient, [] { ++packets; });
    // From a connector in a thread of its own, the packets come in batches.
    QObject::connect(service, &QQmlDebugService::messagesToClient,
                     [](const QString &, const QList<QByteArray> &batch) { packets += batch.size(); });
    setServiceState(service, QQmlDebugService::Enabled);
}
} // namespace

void tst_Lifetime::initTestCase()
{
    service = startInProcessDebugging();
    QVERIFY(service);
    qInstallMessageHandler(previousHandler);
}

void tst_Lifetime::destroyedWhileLogging()
{
    enable(service);
    const QtMessageHandler forwarding = handlerInForce();
    QVERIFY(forwarding != previousHandler);
    Loggers loggers;
    QVERIFY2(loggers.runFor(50), "the loggers did not get on");
    QTRY_VERIFY(packets > 0);

    // The factory, with the service, goes while enabled and in use.
    QPointer<QObject> gone = service;
    delete service->parent();
    QVERIFY(gone.isNull());
    QVERIFY2(loggers.runFor(50), "the loggers did not get on");

    // A new factory from the same library, a service from it enabled, and
    // another party's handler over ours; then the factory goes again.
    QPluginLoader loader(QStringLiteral(PLUGIN_FILE));
    auto *factory = qobject_cast<QQmlDebugServiceFactory *>(loader.instance());
    QVERIFY(factory);
    QVERIFY(factory->children().isEmpty());
    QQmlDebugService *second = factory->create(QStringLiteral("DebugMessages"));
    QVERIFY(second);
    const int packetsBefore = packets;
    enable(second);
    displacedByOther = forwarding;
    QVERIFY(qInstallMessageHandler(otherParty) == forwarding);
    QVERIFY2(loggers.runFor(50), "the loggers did not get on");
    QTRY_VERIFY(packets > packetsBefore);

    delete factory;
    // Still ours is called, by the other party, with no service behind it.
    QVERIFY2(loggers.runFor(50), "the loggers did not get on");
    const int afterDestruction = packets;
    QVERIFY2(loggers.runFor(20), "the loggers did not get on");

    QCOMPARE(loggers.finish(), 0);
    QCOMPARE(altered.load(), 0);
    QCOMPARE(packets.load(), afterDestruction);
    QVERIFY(QPointer<QObject>(loader.instance()));
}

void tst_Lifetime::constructedWhileEnabled()
{
    // Runs after the services above are gone, so the key is free again.
    QQmlDebugConnector *connector = QQmlDebugConnector::instance();
    QVERIFY(connector && !connector->service(QStringLiteral("DebugMessages")));
    qInstallMessageHandler(previousHandler);
    connector->setProperty("enableOnRegistration", true);
    QPluginLoader loader(QStringLiteral(PLUGIN_FILE));
    auto *factory = qobject_cast<QQmlDebugServiceFactory *>(loader.instance());
    QVERIFY(factory);
    std::unique_ptr<QQmlDebugService> created(factory->create(QStringLiteral("DebugMessages")));
    connector->setProperty("enableOnRegistration", false);
    QCOMPARE(created->state(), QQmlDebugService::Enabled);

    // Installed during construction; a further enabling installs nothing,
    // and leaving restores what construction displaced.
    const QtMessageHandler forwarding = handlerInForce();
    QVERIFY(forwarding != previousHandler);
    setServiceState(created.get(), QQmlDebugService::Enabled);
    QVERIFY(handlerInForce() == forwarding);
    // Counted where they are emitted: on the connector's thread, if it has one.
    std::atomic<int> sent{0};
    connect(created.get(), &QQmlDebugService::messageToClient, this, [&] { ++sent; },
            Qt::DirectConnection);
    connect(created.get(), &QQmlDebugService::messagesToClient, this,
            [&](const QString &, const QList<QByteArray> &batch) { sent += batch.size(); },
            Qt::DirectConnection);
    expectedText = "while enabled";
    handledThisCall = 0;
    qWarning("while enabled");
    QTRY_VERIFY(sent >= 1);
    QCOMPARE(sent.load(), 1);
    QCOMPARE(handledThisCall, 1);

    setServiceState(created.get(), QQmlDebugService::Unavailable);
    QVERIFY(handlerInForce() == previousHandler);
    expectedText.clear();
}

enum Receiving { AloneOnConnectorThread, InARound, OnConnectorThreadBehindQueued };
Q_DECLARE_METATYPE(Receiving)

void tst_Lifetime::destroyedByItsOwnReceiver_data()
{
    QTest::addColumn<Receiving>("receiving");
    // Emitted at once, on the connector's thread if it has one of its own.
    QTest::newRow("a message alone on the connector's thread") << AloneOnConnectorThread;
    // Batches: packets queued by another thread reach the connector's
    // thread together, in a round of their own or ahead of a message
    // logged there.
    QTest::newRow("a batch, in a round") << InARound;
    QTest::newRow("a batch, ahead of a message logged on the connector's thread")
            << OnConnectorThreadBehindQueued;
}

void tst_Lifetime::destroyedByItsOwnReceiver()
{
    // A receiver of the service's packets deletes the service from inside
    // the call that sent them: the service must not wait for that call,
    // which is its own destruction's caller, nor use what it deleted.
    QFETCH(Receiving, receiving);
    if (receiving != AloneOnConnectorThread && QQmlDebugConnector::instance()->thread() == thread())
        QSKIP("Only a connector with a thread of its own is handed batches");
    OwnService own;
    QVERIFY(own.create());
    QPointer<QQmlDebugService> &created = own.service;
    std::atomic<int> deliveries{0};
    const auto deleteService = [&] {
        ++deliveries;
        delete created.data();
    };
    connect(created.data(), &QQmlDebugService::messageToClient, created.data(), deleteService,
            Qt::DirectConnection);
    connect(created.data(), &QQmlDebugService::messagesToClient, created.data(), deleteService,
            Qt::DirectConnection);

    const auto logChecked = [](const char *text) {
        expectedText = text;
        handledThisCall = 0;
        qWarning("%s", text);
        expectedText.clear();
        return handledThisCall;
    };
    int handled = 0;
    switch (receiving) {
    case AloneOnConnectorThread:
        runOnConnectorThread([&] { handled = logChecked("deletes its service"); });
        QCOMPARE(handled, 1);
        break;
    case InARound:
        QCOMPARE(logChecked("queued before its service goes"), 1);
        break;
    case OnConnectorThreadBehindQueued:
        runOnConnectorThread([&] {
            JoiningThread([&] { handled = logChecked("queued before its service goes"); });
            handled += logChecked("logged as its service goes");
        });
        QCOMPARE(handled, 2);
        break;
    }
    QTRY_VERIFY(created.isNull());
    QCOMPARE(deliveries.load(), 1);
    QVERIFY(handlerInForce() == previousHandler);
    // Nothing of the service is left to run on the connector's thread.
    runOnConnectorThread([] {});
    QCOMPARE(deliveries.load(), 1);
}

QTEST_GUILESS_MAIN(tst_Lifetime)
#include "tst_lifetime.moc"

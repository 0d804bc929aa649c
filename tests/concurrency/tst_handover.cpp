// SPDX-License-Identifier: BSD-3-Clause
#include "inprocessdebugging.h"
#include "joiningthread.h"
#include "ownedcopy.h"

#include <debugmessage.h>

#include <private/qqmldebugconnector_p.h>
#include <private/qqmldebugservice_p.h>
#include <private/qqmldebugservicefactory_p.h>

#include <QtCore/qpluginloader.h>

#include <QtTest/QtTest>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

// With the connector in a thread of its own, as Qt's server is, packets
// are queued by the logging threads and handed over in batches on the
// connector's thread: nothing lost or reordered within a thread, and the
// service may go while a batch is in flight.
class tst_HandOver : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void eachThreadKeepsItsOrder();
    void shortBurstsFromSeveralThreads();
    void packetsOfEverySizeArriveWhole();
    void framesOfABatchStayBounded();
    void leavingEnabledOnTheConnectorThread();
    void destroyedWithABatchInFlight();
    void dropsDiscardedWithWhatWasQueued();
    void dropNoticeBetweenItsNeighbours();

private:
    QQmlDebugService *service = nullptr;
};

namespace {
constexpr int threadCount = 8;

std::atomic<int> handled{0};
void previousHandler(QtMsgType, const QMessageLogContext &context, const QString &)
{
    if (qstrcmp(context.category, "handover") == 0)
        ++handled;
}

// Filled on the connector's thread; a standard lock, which ThreadSanitizer
// sees.
std::mutex receivedMutex;
std::condition_variable receivedMore;
QVector<QByteArray> received;
std::atomic<int> batches{0};
std::atomic<int> batchDelayMs{0};
std::atomic<bool> inBatch{false};

void receive(const QString &, const QList<QByteArray> &batch)
{
    inBatch = true;
    {
        std::lock_guard<std::mutex> locker(receivedMutex);
        for (const QByteArray &packet : batch)
            received.append(ownedCopy(packet));
    }
    receivedMore.notify_all();
    ++batches;
    QThread::msleep(ulong(batchDelayMs.load()));
    inBatch = false;
}

int receivedCount()
{
    std::lock_guard<std::mutex> locker(receivedMutex);
    return received.size();
}

// Waits until at least count packets have arrived in all.
bool waitForReceived(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> locker(receivedMutex);
    return receivedMore.wait_for(locker, std::chrono::milliseconds(timeoutMs),
                                 [count] { return received.size() >= count; });
}

// What has arrived, in order; false at the first packet that is not a
// message.
bool decodeReceived(QVector<DebugMessage> *messages, QString *error)
{
    std::lock_guard<std::mutex> locker(receivedMutex);
    for (const QByteArray &packet : qAsConst(received)) {
        DebugMessage message;
        if (!decodeDebugMessage(packet, QQmlDebugConnector::dataStreamVersion(), &message, error))
            return false;
        messages->append(message);
    }
    return true;
}

// The texts of what has arrived since the last call.
QByteArrayList takeReceivedTexts()
{
    QVector<QByteArray> packets;
    {
        std::lock_guard<std::mutex> locker(receivedMutex);
        packets.swap(received);
    }
    QByteArrayList texts;
    for (const QByteArray &packet : qAsConst(packets)) {
        DebugMessage message;
        QString error;
        texts << (decodeDebugMessage(packet, QQmlDebugConnector::dataStreamVersion(), &message,
                                     &error)
                          ? message.text
                          : error.toUtf8());
    }
    return texts;
}

// Threads that log a short burst together, at once, each time they are
// asked to.
class BurstLoggers
{
public:
    BurstLoggers(int threads, int perThread) : threadCount(threads)
    {
        for (int t = 0; t < threads; ++t) {
            loggers.emplace_back([this, t, perThread] {
                for (int burst = 1;; ++burst) {
                    {
                        std::unique_lock<std::mutex> locker(mutex);
                        changed.wait(locker, [&] { return started >= burst || stop; });
                        if (stop)
                            return;
                    }
                    // Spread over a few microseconds, about as long as a round
                    // takes, so that some packets arrive while one is ending.
                    std::minstd_rand random(quint32(t * 7919 + burst));
                    for (int m = 0; m < perThread; ++m) {
                        const auto until = std::chrono::steady_clock::now()
                                + std::chrono::nanoseconds(random() % 20000);
                        while (std::chrono::steady_clock::now() < until) {
                        }
                        QMessageLogger("handover.cpp", t, "burst", "handover").warning("%d %d", t, m);
                    }
                    {
                        std::lock_guard<std::mutex> locker(mutex);
                        ++finished;
                    }
                    changed.notify_all();
                }
            });
        }
    }
    ~BurstLoggers()
    {
        {
            std::lock_guard<std::mutex> locker(mutex);
            stop = true;
        }
        changed.notify_all();
    }

    // Returns once every thread has logged its part.
    void logBurst()
    {
        std::unique_lock<std::mutex> locker(mutex);
        ++started;
        changed.notify_all();
        changed.wait(locker, [&] { return finished == started * threadCount; });
    }

private:
    const int threadCount;
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    bool stop = false;
    // Last, so that they are joined before what they use goes.
    std::vector<JoiningThread> loggers;
};

// Runs work on the connector's thread once released, holding that thread
// until then; whatever is queued meanwhile waits behind it.
class ConnectorThreadHold
{
public:
    explicit ConnectorThreadHold(std::function<void()> work = {})
    {
        postToConnectorThread([this, work] {
            held.set_value();
            released.get_future().wait();
            if (work)
                work();
            done.set_value();
        });
        held.get_future().wait();
    }
    // Also on every way out of a test function: the thread must not wait
    // for ever on a hold that is gone.
    ~ConnectorThreadHold() { release(); }

    void release()
    {
        if (isReleased)
            return;
        isReleased = true;
        released.set_value();
        done.get_future().wait();
    }

private:
    std::promise<void> held;
    std::promise<void> released;
    std::promise<void> done;
    bool isReleased = false;
};

// Returns once the connector's thread has done all that was posted to it
// before the call.
void waitForConnectorThread()
{
    runOnConnectorThread([] {});
}

// A service of its own from the plugin's factory, with a queue small
// enough to overflow, whose batches are received.
class SmallService
{
public:
    QQmlDebugService *create()
    {
        // The handler serves the service registered under the key: the one
        // started for the test functions before goes, if they left it.
        if (QQmlDebugService *registered =
                    QQmlDebugConnector::instance()->service(QStringLiteral("DebugMessages")))
            delete registered->parent();
        qputenv("DEBUGMESSAGES_TEST_QUEUE_CAPACITY", "4096");
        auto *factory = qobject_cast<QQmlDebugServiceFactory *>(loader.instance());
        factoryOwner.reset(factory);
        QQmlDebugService *service =
                factory ? factory->create(QStringLiteral("DebugMessages")) : nullptr;
        qunsetenv("DEBUGMESSAGES_TEST_QUEUE_CAPACITY");
        if (service)
            QObject::connect(service, &QQmlDebugService::messagesToClient, service, receive,
                             Qt::DirectConnection);
        return service;
    }
    // With its service.
    void destroy() { factoryOwner.reset(); }

private:
    QPluginLoader loader{QStringLiteral(PLUGIN_FILE)};
    std::unique_ptr<QObject> factoryOwner;
};

void logFromThreads(int perThread, const std::atomic<bool> *stop = nullptr)
{
    std::vector<JoiningThread> loggers;
    for (int t = 0; t < threadCount; ++t) {
        loggers.emplace_back([t, perThread, stop] {
            for (int m = 0; stop ? !stop->load() : m < perThread; ++m)
                QMessageLogger("handover.cpp", t, "worker", "handover")
                        .warning("%d %d", t, m);
        });
    }
    // Joined here, as the vector goes.
}
} // namespace

void tst_HandOver::initTestCase()
{
    qputenv("QINPROCESSCONNECTOR_OWN_THREAD", "1");
    service = startInProcessDebugging();
    QVERIFY(service);
    QVERIFY(QQmlDebugConnector::instance()->thread() != thread());
    qInstallMessageHandler(previousHandler);
    connect(service, &QQmlDebugService::messagesToClient, service, receive, Qt::DirectConnection);
    setServiceState(service, QQmlDebugService::Enabled);
}

void tst_HandOver::eachThreadKeepsItsOrder()
{
    const int perThread = 5000;
    logFromThreads(perThread);
    // Ends as soon as the count is reached or passed: a count gone past it
    // has failed already.
    QTRY_VERIFY_WITH_TIMEOUT(receivedCount() >= threadCount * perThread, 30000);
    QCOMPARE(receivedCount(), threadCount * perThread);
    QCOMPARE(handled.load(), threadCount * perThread);
    // Batches, not a packet each.
    QVERIFY2(batches < threadCount * perThread / 2, QByteArray::number(batches).constData());

    QVector<DebugMessage> messages;
    QString error;
    QVERIFY2(decodeReceived(&messages, &error), qPrintable(error));
    QVector<int> next(threadCount, 0);
    for (const DebugMessage &message : qAsConst(messages)) {
        QVERIFY(message.line >= 0 && message.line < threadCount);
        QCOMPARE(message.text, QByteArray::number(message.line) + ' '
                         + QByteArray::number(next[message.line]));
        ++next[message.line];
    }
    QCOMPARE(next, QVector<int>(threadCount, perThread));
}

void tst_HandOver::shortBurstsFromSeveralThreads()
{
    // Each burst is awaited in full before the next is logged: a packet
    // queued just as a round finds the queue empty and ends must still be
    // handed over, not wait for a next packet that never comes.
    takeReceivedTexts();
    const int bursts = 2000;
    const int threads = 4;
    const int perThread = 2;
    BurstLoggers loggers(threads, perThread);
    for (int burst = 1; burst <= bursts; ++burst) {
        loggers.logBurst();
        QVERIFY2(waitForReceived(burst * threads * perThread, 10000),
                 qPrintable(QStringLiteral("burst %1: %2 of %3 packets arrived")
                                    .arg(burst)
                                    .arg(receivedCount())
                                    .arg(burst * threads * perThread)));
    }
    QCOMPARE(receivedCount(), bursts * threads * perThread);
}

void tst_HandOver::packetsOfEverySizeArriveWhole()
{
    // Each thread writes its packets back to back into memory it reuses:
    // texts of every length up to beyond that memory's size, non-ASCII
    // included, end wherever they may in it and must arrive whole, in each
    // thread's order. Well below the queue's bound: nothing is dropped.
    takeReceivedTexts();
    const int threads = 3;
    const int perThread = 150;
    const auto expectedText = [](int t, int m) -> QString {
        const int length = m == 100 ? 200 * 1024 : m * 7919 % 20000;
        return QString::number(m) + u' ' + QString(length, QChar(u'a' + (t * 31 + m) % 26))
                + QChar(0xe9);
    };
    {
        std::vector<JoiningThread> loggers;
        for (int t = 0; t < threads; ++t) {
            loggers.emplace_back([t, &expectedText] {
                for (int m = 0; m < perThread; ++m)
                    QMessageLogger("handover.cpp", t, "sizes", "handover")
                            .warning("%s", expectedText(t, m).toUtf8().constData());
            });
        }
    }
    QVERIFY(waitForReceived(threads * perThread, 30000));
    waitForConnectorThread();

    QVector<DebugMessage> messages;
    QString error;
    QVERIFY2(decodeReceived(&messages, &error), qPrintable(error));
    takeReceivedTexts();
    QCOMPARE(messages.size(), threads * perThread);
    QVector<int> next(threads, 0);
    for (const DebugMessage &message : qAsConst(messages)) {
        QVERIFY(message.line >= 0 && message.line < threads);
        QCOMPARE(message.text, expectedText(message.line, next[message.line]).toUtf8());
        ++next[message.line];
    }
}

void tst_HandOver::framesOfABatchStayBounded()
{
    // The connector writes each emission as one frame, built in one buffer:
    // a batch larger than a frame goes as several, and none of more than one
    // packet is larger than 64 KiB.
    takeReceivedTexts();
    std::mutex sizesMutex;
    QVector<qint64> emissionBytes;
    const QMetaObject::Connection sizing = connect(
            service, &QQmlDebugService::messagesToClient, service,
            [&](const QString &, const QList<QByteArray> &emission) {
                qint64 bytes = 0;
                for (const QByteArray &packet : emission)
                    bytes += packet.size();
                const std::lock_guard<std::mutex> locker(sizesMutex);
                if (emission.size() > 1)
                    emissionBytes.append(bytes);
            },
            Qt::DirectConnection);
    const auto stopSizing = qScopeGuard([&] { disconnect(sizing); });
    const int count = 300;
    {
        // Queued while the connector's thread is held: one batch of them all.
        ConnectorThreadHold hold;
        for (int m = 0; m < count; ++m)
            QMessageLogger("handover.cpp", m, "frames", "handover")
                    .warning("%s", QByteArray(1000, 'f').constData());
    }
    QVERIFY(waitForReceived(count, 10000));
    waitForConnectorThread();
    QCOMPARE(takeReceivedTexts().size(), count);
    const std::lock_guard<std::mutex> locker(sizesMutex);
    QVERIFY2(emissionBytes.size() > 1, "the batch was not split into frames");
    for (const qint64 bytes : qAsConst(emissionBytes))
        QVERIFY2(bytes <= 64 * 1024, QByteArray::number(bytes).constData());
}

void tst_HandOver::leavingEnabledOnTheConnectorThread()
{
    // The connector's thread leaves Enabled while packets are queued, before
    // the wake-up that would hand them over: they go to the connector then,
    // which sends them if its client is still there.
    takeReceivedTexts();
    // Also when a check fails, for the test functions after this one.
    const auto enableAgain = qScopeGuard([this] { setServiceState(service, QQmlDebugService::Enabled); });
    ConnectorThreadHold hold([this] { setServiceState(service, QQmlDebugService::Unavailable); });
    for (int m = 0; m < 3; ++m)
        QMessageLogger("handover.cpp", m, "queued", "handover").warning("queued %d", m);
    hold.release();
    QCOMPARE(takeReceivedTexts(), QByteArrayList({"queued 0", "queued 1", "queued 2"}));
    // Nor does the wake-up that was on its way hand them over again.
    waitForConnectorThread();
    QCOMPARE(takeReceivedTexts(), QByteArrayList());
}

void tst_HandOver::destroyedWithABatchInFlight()
{
    // A small queue: each of its batches is one frame, whose delay shows
    // the batch in flight, where the whole queue's would be hundreds.
    SmallService own;
    QQmlDebugService *small = own.create();
    QVERIFY(small);
    setServiceState(small, QQmlDebugService::Enabled);
    batchDelayMs = 20;
    handled = 0;
    std::atomic<bool> stop{false};
    JoiningThread logging([&] { logFromThreads(0, &stop); });
    // Destroyed before the thread, which is then joined, on every way out.
    const auto stopLogging = qScopeGuard([&] { stop = true; });
    QTRY_VERIFY(inBatch.load());

    // The factory, with the service, goes while the connector's thread is
    // inside a batch and the loggers go on.
    QPointer<QObject> gone = small;
    own.destroy();
    QVERIFY(gone.isNull());
    const int batchesAfterDestruction = batches;
    QTest::qSleep(100);
    stop = true;
    logging.join();
    QCOMPARE(batches.load(), batchesAfterDestruction);
    // The loggers went on and their messages still reached the handler
    // that was in force before ours.
    QVERIFY(handled > 0);
    QTest::qWait(50);
    QCOMPARE(batches.load(), batchesAfterDestruction);
}

void tst_HandOver::dropsDiscardedWithWhatWasQueued()
{
    SmallService own;
    QQmlDebugService *small = own.create();
    QVERIFY(small);
    batchDelayMs = 0;
    takeReceivedTexts();
    setServiceState(small, QQmlDebugService::Enabled);

    // Overflowed while the connector's thread is held, then left from
    // another thread: what was queued is discarded, and so is the count of
    // what was dropped, which no later batch reports.
    {
        ConnectorThreadHold hold;
        for (int m = 0; m < 200; ++m)
            QMessageLogger("handover.cpp", m, "overflow", "handover").warning("overflow %d", m);
        setServiceState(small, QQmlDebugService::Unavailable);
    }
    waitForConnectorThread();
    setServiceState(small, QQmlDebugService::Enabled);
    qWarning("after");
    QVERIFY(waitForReceived(1, 10000));
    waitForConnectorThread();
    QCOMPARE(takeReceivedTexts(), QByteArrayList{"after"});
}

void tst_HandOver::dropNoticeBetweenItsNeighbours()
{
    // Overflowed while the connector's thread is held: the notice follows
    // the last message kept and comes before the next one logged, and its
    // time lies between theirs, so that the client sees the loss where it
    // happened.
    SmallService own;
    QQmlDebugService *small = own.create();
    QVERIFY(small);
    batchDelayMs = 0;
    setServiceState(small, QQmlDebugService::Enabled);
    takeReceivedTexts();
    const int logged = 200;
    {
        ConnectorThreadHold hold;
        for (int m = 0; m < logged; ++m)
            QMessageLogger("handover.cpp", m, "overflow", "handover").warning("overflow %d", m);
    }
    QVERIFY(waitForReceived(2, 10000));
    waitForConnectorThread();
    QMessageLogger("handover.cpp", logged, "overflow", "handover").warning("after");
    // Its round was posted before this.
    waitForConnectorThread();
    QVector<DebugMessage> messages;
    QString error;
    QVERIFY2(decodeReceived(&messages, &error), qPrintable(error));
    takeReceivedTexts();
    QVERIFY(messages.size() >= 2);
    QCOMPARE(messages.last().text, QByteArray("after"));

    const int kept = messages.size() - 2;
    QVERIFY2(kept > 0 && kept < logged, qPrintable(QString::number(kept)));
    for (int m = 0; m < kept; ++m)
        QCOMPARE(messages.at(m).text, "overflow " + QByteArray::number(m));
    const DebugMessage &notice = messages.at(kept);
    QCOMPARE(notice.category, QByteArray("debugmessages"));
    const QByteArray told = "DebugMessages: " + QByteArray::number(logged - kept)
            + " messages were dropped";
    QVERIFY2(notice.text.startsWith(told), notice.text.constData());
    QVERIFY2(notice.timestamp > messages.at(kept - 1).timestamp,
             qPrintable(QStringLiteral("%1 after %2")
                                .arg(notice.timestamp)
                                .arg(messages.at(kept - 1).timestamp)));
    QVERIFY2(notice.timestamp < messages.last().timestamp,
             qPrintable(QStringLiteral("%1 before %2")
                                .arg(notice.timestamp)
                                .arg(messages.last().timestamp)));
}

QTEST_GUILESS_MAIN(tst_HandOver)
#include "tst_handover.moc"

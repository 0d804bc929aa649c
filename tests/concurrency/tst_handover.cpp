// SPDX-License-Identifier: BSD-3-Clause
#include "inprocessdebugging.h"
#include "joiningthread.h"

#include <debugmessage.h>

#include <private/qqmldebugconnector_p.h>
#include <private/qqmldebugservice_p.h>

#include <QtTest/QtTest>

#include <atomic>
#include <mutex>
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
    void destroyedWithABatchInFlight();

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
QVector<QByteArray> received;
std::atomic<int> batches{0};
std::atomic<int> batchDelayMs{0};
std::atomic<bool> inBatch{false};

int receivedCount()
{
    std::lock_guard<std::mutex> locker(receivedMutex);
    return received.size();
}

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
    connect(service, &QQmlDebugService::messagesToClient, service,
            [](const QString &, const QList<QByteArray> &batch) {
                inBatch = true;
                {
                    std::lock_guard<std::mutex> locker(receivedMutex);
                    for (const QByteArray &packet : batch)
                        received.append(packet);
                }
                ++batches;
                QThread::msleep(ulong(batchDelayMs.load()));
                inBatch = false;
            }, Qt::DirectConnection);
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

    QVector<int> next(threadCount, 0);
    std::lock_guard<std::mutex> locker(receivedMutex);
    for (const QByteArray &packet : qAsConst(received)) {
        DebugMessage message;
        QString error;
        QVERIFY2(decodeDebugMessage(packet, QQmlDebugConnector::dataStreamVersion(), &message,
                                    &error),
                 qPrintable(error));
        QVERIFY(message.line >= 0 && message.line < threadCount);
        QCOMPARE(message.text, QByteArray::number(message.line) + ' '
                         + QByteArray::number(next[message.line]));
        ++next[message.line];
    }
    QCOMPARE(next, QVector<int>(threadCount, perThread));
}

void tst_HandOver::destroyedWithABatchInFlight()
{
    batchDelayMs = 20;
    handled = 0;
    std::atomic<bool> stop{false};
    JoiningThread logging([&] { logFromThreads(0, &stop); });
    // Destroyed before the thread, which is then joined, on every way out.
    const auto stopLogging = qScopeGuard([&] { stop = true; });
    QTRY_VERIFY(inBatch.load());

    // The factory, with the service, goes while the connector's thread is
    // inside a batch and the loggers go on.
    QPointer<QObject> gone = service;
    delete service->parent();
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

QTEST_GUILESS_MAIN(tst_HandOver)
#include "tst_handover.moc"

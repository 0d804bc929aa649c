// SPDX-License-Identifier: BSD-3-Clause
#include "handlerrecorder.h"
#include "inprocessdebugging.h"

#include <debugmessage.h>

#include <private/qqmldebugconnector_p.h>
#include <private/qqmldebugserviceinterfaces_p.h>

#include <QtCore/qthread.h>
#include <QtTest/QtTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

// Eight threads log without pause while the service is switched on and off
// and its time base replaced, hundreds of times.
class tst_Stress : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void switchingWhileLogging();

private:
    QQmlDebugService *service = nullptr;
};

namespace {
constexpr int threadCount = 8;
constexpr int switches = 400;

// What the logging thread expects of the call in progress, and what reached
// the previous handler and the client during it.
struct CallRecord
{
    QByteArray expectedText;
    int handled = 0;
    bool handledUnchanged = true;
    QVector<QByteArray> packets;
};
thread_local CallRecord *currentCall = nullptr;

void previousHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (!currentCall)
        return; // not one of the test's messages
    ++currentCall->handled;
    currentCall->handledUnchanged = currentCall->handledUnchanged && type == QtWarningMsg
            && text.toUtf8() == currentCall->expectedText
            && qstrcmp(context.category, "stress") == 0 && qstrcmp(context.file, "stress.cpp") == 0
            && qstrcmp(context.function, "worker") == 0;
}

// One packet's timestamp with the window of the call that made it, both on
// the reference timer.
struct Stamp
{
    qint64 timestamp;
    qint64 callStart;
    qint64 callEnd;
};

struct ThreadResult
{
    int messages = 0;
    int packets = 0;
    QStringList failures;
    std::vector<Stamp> stamps;
};
} // namespace

void tst_Stress::initTestCase()
{
    service = startInProcessDebugging();
    QVERIFY(service);
    qInstallMessageHandler(previousHandler);
    connect(service, &QQmlDebugService::messageToClient, this,
            [](const QString &, const QByteArray &packet) {
                if (currentCall)
                    currentCall->packets.append(packet);
            }, Qt::DirectConnection);
}

void tst_Stress::switchingWhileLogging()
{
    auto *timing = qobject_cast<QDebugMessageService *>(service);
    QVERIFY(timing);

    // The reference base, started long enough before the others that a
    // timestamp taken on it can never pass for one taken on a fresh timer.
    QElapsedTimer reference;
    reference.start();
    QTest::qSleep(300);
    timing->synchronizeTime(reference);
    setServiceState(service, QQmlDebugService::Enabled);

    std::atomic<bool> stop{false};
    std::vector<ThreadResult> results(threadCount);
    // Standard threads: ThreadSanitizer sees them joined, and Qt's it does not.
    std::vector<std::thread> loggers;
    for (int t = 0; t < threadCount; ++t) {
        loggers.emplace_back([&, t] {
            ThreadResult &result = results[size_t(t)];
            const int streamVersion = QQmlDebugConnector::dataStreamVersion();
            for (int m = 0; !stop.load() || m < 200; ++m) {
                CallRecord call;
                call.expectedText = "thread " + QByteArray::number(t) + " message "
                        + QByteArray::number(m);
                currentCall = &call;
                const qint64 start = reference.nsecsElapsed();
                QMessageLogger("stress.cpp", t, "worker", "stress").warning("%s",
                        call.expectedText.constData());
                const qint64 end = reference.nsecsElapsed();
                currentCall = nullptr;

                ++result.messages;
                if (call.handled != 1 || !call.handledUnchanged)
                    result.failures << QStringLiteral("%1: previous handler called %2 times%3")
                                               .arg(QString::fromUtf8(call.expectedText))
                                               .arg(call.handled)
                                               .arg(QLatin1String(call.handledUnchanged ? "" : ", altered"));
                if (call.packets.size() > 1)
                    result.failures << QString::fromUtf8(call.expectedText) + QStringLiteral(": several packets");
                for (const QByteArray &packet : qAsConst(call.packets)) {
                    DebugMessage message;
                    QString error;
                    if (!decodeDebugMessage(packet, streamVersion, &message, &error)) {
                        result.failures << error;
                        continue;
                    }
                    if (message.text != call.expectedText || message.line != t
                        || message.category != "stress" || message.type != QtWarningMsg)
                        result.failures << QStringLiteral("packet altered: ")
                                        + QString::fromUtf8(message.text);
                    ++result.packets;
                    result.stamps.push_back({message.timestamp, start, end});
                }
                if (result.failures.size() > 10)
                    return;
            }
        });
    }

    // Fresh time bases, each with the moment it started on the reference.
    std::vector<qint64> freshStarts;
    for (int i = 0; i < switches; ++i) {
        QElapsedTimer fresh;
        fresh.start();
        freshStarts.push_back(reference.nsecsElapsed());
        timing->synchronizeTime(i % 2 ? reference : fresh);
        setServiceState(service, QQmlDebugService::Unavailable);
        QThread::usleep(100);
        setServiceState(service, QQmlDebugService::Enabled);
        QThread::usleep(100);
    }
    setServiceState(service, QQmlDebugService::Unavailable);
    stop = true;
    for (std::thread &logger : loggers)
        logger.join();

    // After the last switch off, a message goes to the previous handler only.
    CallRecord last;
    last.expectedText = "after the last switch";
    currentCall = &last;
    QMessageLogger("stress.cpp", 0, "worker", "stress").warning("%s", last.expectedText.constData());
    currentCall = nullptr;
    QCOMPARE(last.handled, 1);
    QVERIFY(last.packets.isEmpty());

    std::sort(freshStarts.begin(), freshStarts.end());
    const qint64 tolerance = 2000000; // measuring a fresh timer's start on the reference
    int messages = 0;
    int packets = 0;
    for (const ThreadResult &result : results) {
        QVERIFY2(result.failures.isEmpty(), qPrintable(result.failures.join(QLatin1Char('\n'))));
        messages += result.messages;
        packets += result.packets;
        for (const Stamp &stamp : result.stamps) {
            const bool onReference = stamp.timestamp >= stamp.callStart
                    && stamp.timestamp <= stamp.callEnd;
            // On a fresh base: that base started timestamp before the call.
            const auto candidate = std::lower_bound(freshStarts.begin(), freshStarts.end(),
                                                    stamp.callStart - stamp.timestamp - tolerance);
            const bool onFresh = stamp.timestamp >= 0 && candidate != freshStarts.end()
                    && *candidate <= stamp.callEnd - stamp.timestamp + tolerance;
            QVERIFY2(onReference || onFresh,
                     qPrintable(QStringLiteral("timestamp %1 in a call from %2 to %3")
                                        .arg(stamp.timestamp).arg(stamp.callStart)
                                        .arg(stamp.callEnd)));
        }
    }
    // Both states were seen by the loggers, many times over even on a slow
    // machine.
    QVERIFY2(packets >= 50 && messages - packets >= 50,
             qPrintable(QStringLiteral("%1 packets of %2 messages").arg(packets).arg(messages)));
}

QTEST_GUILESS_MAIN(tst_Stress)
#include "tst_stress.moc"

// SPDX-License-Identifier: BSD-3-Clause
#include "inprocessdebugging.h"
#include "joiningthread.h"
#include "ownedcopy.h"

#include <debugmessage.h>

#include <private/qqmldebugconnector_p.h>
#include <private/qqmldebugservice_p.h>

#include <QtCore/qdatastream.h>
#include <QtCore/qregularexpression.h>
#include <QtTest/QtTest>

#include <atomic>
#include <mutex>
#include <random>
#include <vector>

// Eight threads log numbered messages through the real service, its queue
// small and a history kept, while another thread makes clients come and go
// at random, which ends a history and starts the next, and sends them
// rules. Then the stream that all the clients received, in order, is
// checked against what was logged: each thread's messages in its order,
// the calls that the program ordered in that order, every message shown
// or counted once by a notice, and within a client every gap of a thread
// counted by the drop notices between its two sides.
class tst_Soak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void clientsComeAndGoWhileThreadsLog();

private:
    QQmlDebugService *service = nullptr;
};

namespace {
constexpr int threadCount = 8;

// What a client received, in order; a client is the service enabled once.
struct Received
{
    QVector<QByteArray> packets;
};

// Filled on the connector's thread, where the clients also come and go.
std::mutex receivedMutex;
QVector<Received> clients;

void receive(const QString &, const QList<QByteArray> &batch)
{
    std::lock_guard<std::mutex> locker(receivedMutex);
    if (clients.isEmpty())
        clients.append(Received());
    for (const QByteArray &packet : batch)
        clients.last().packets.append(ownedCopy(packet));
}

void receiveOne(const QString &name, const QByteArray &packet)
{
    receive(name, {packet});
}

QByteArray request(const QByteArray &rules, quint32 extras)
{
    QByteArray message;
    QDataStream stream(&message, QIODevice::WriteOnly);
    stream.setVersion(QQmlDebugConnector::dataStreamVersion());
    stream << QByteArray("REQUEST") << qint32(1) << rules << extras;
    return message;
}

// The test's own messages stop here; whatever else is logged goes on to
// Qt Test's handler.
QtMessageHandler testHandler = nullptr;
void previousHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (qstrcmp(context.category, "soak") != 0)
        testHandler(type, context, text);
}

int soakMilliseconds()
{
    bool set = false;
    const int ms = qEnvironmentVariableIntValue("DEBUGMESSAGES_SOAK_MS", &set);
    return set && ms > 0 ? ms : 3000;
}

// What the notices say, and what each thread's message says.
const QRegularExpression dropNotice(
        QStringLiteral("^DebugMessages: (\\d+) messages were dropped: the client did not read"));
const QRegularExpression historyNotice(QStringLiteral(
        "^DebugMessages: the (\\d+) messages above were logged before this client connected; "
        "(\\d+) older ones were overwritten$"));
const QRegularExpression numbered(QStringLiteral("^(\\d) (\\d+)( seq (\\d+))?$"));
} // namespace

void tst_Soak::initTestCase()
{
    qputenv("QINPROCESSCONNECTOR_OWN_THREAD", "1");
    // Small enough that the threads overflow both, many times over.
    qputenv("DEBUGMESSAGES_TEST_QUEUE_CAPACITY", "16384");
    qputenv("QT_DEBUGMESSAGES_HISTORY", "8K");
    // Before the service, whose handler chains to it from the start.
    testHandler = qInstallMessageHandler(previousHandler);
    service = startInProcessDebugging();
    QVERIFY(service);
    QVERIFY(QQmlDebugConnector::instance()->thread() != thread());
    connect(service, &QQmlDebugService::messagesToClient, service, receive, Qt::DirectConnection);
    connect(service, &QQmlDebugService::messageToClient, service, receiveOne,
            Qt::DirectConnection);
}

void tst_Soak::clientsComeAndGoWhileThreadsLog()
{
    std::atomic<bool> stop{false};
    std::vector<int> logged(threadCount, 0);
    // Calls that the program orders, through this lock: their sequence
    // numbers must arrive in order.
    std::mutex sequenceMutex;
    int sequence = 0;
    // The connector's thread's only.
    bool enabled = false;
    {
        std::vector<JoiningThread> loggers;
        for (int t = 0; t < threadCount; ++t) {
            loggers.emplace_back([&, t] {
                std::minstd_rand random(quint32(t + 1));
                int m = 0;
                for (; !stop.load(); ++m) {
                    if (random() % 16 == 0) {
                        std::lock_guard<std::mutex> locker(sequenceMutex);
                        QMessageLogger("soak.cpp", t, "logger", "soak")
                                .warning("%d %d seq %d", t, m, sequence++);
                    } else {
                        QMessageLogger("soak.cpp", t, "logger", "soak").warning("%d %d", t, m);
                    }
                }
                logged[size_t(t)] = m;
            });
        }

        // Clients come and go as Qt's server has them: on its thread.
        std::minstd_rand random(20261221);
        QElapsedTimer soaking;
        soaking.start();
        while (soaking.elapsed() < soakMilliseconds()) {
            const int choice = int(random() % 8);
            runOnConnectorThread([&] {
                if (choice < 4) {
                    enabled = !enabled;
                    if (enabled) {
                        std::lock_guard<std::mutex> locker(receivedMutex);
                        clients.append(Received());
                    }
                    setServiceState(service, enabled ? QQmlDebugService::Enabled
                                                     : choice % 2 ? QQmlDebugService::Unavailable
                                                                  : QQmlDebugService::NotConnected);
                } else if (enabled && choice < 6) {
                    // Rules for another category: every message of ours
                    // still goes to the client, past the rules' verdict.
                    service->messageReceived(request("other.*=false", quint32(choice == 5)));
                } else if (enabled && choice == 6) {
                    service->messageReceived(request(QByteArray(), 0));
                }
            });
            QThread::usleep(quint32(random() % 3000));
        }
        stop = true;
    }
    // The last client reads what is left.
    runOnConnectorThread([&] {
        if (enabled)
            return;
        {
            std::lock_guard<std::mutex> locker(receivedMutex);
            clients.append(Received());
        }
        setServiceState(service, QQmlDebugService::Enabled);
    });
    quint64 total = 0;
    for (const int count : logged)
        total += quint64(count);

    // Shown, dropped and overwritten, as the stream so far tells them.
    struct Account
    {
        quint64 shown = 0;
        quint64 counted = 0;
        QStringList failures;
    };
    const auto account = [] {
        Account result;
        std::vector<qint64> last(threadCount, -1);
        qint64 lastSequence = -1;
        std::lock_guard<std::mutex> locker(receivedMutex);
        for (int c = 0; c < clients.size(); ++c) {
            const Received &client = clients.at(c);
            int historyNotices = 0;
            // Within a client, after its history: each thread's last message
            // seen and the drops counted so far.
            std::vector<qint64> liveLast(threadCount, -1);
            std::vector<quint64> dropsAtLast(threadCount, 0);
            quint64 drops = 0;
            for (const QByteArray &packet : client.packets) {
                DebugMessage message;
                QString error;
                if (!decodeDebugMessage(packet, QQmlDebugConnector::dataStreamVersion(), &message,
                                        &error)) {
                    result.failures << QStringLiteral("client %1: %2").arg(c).arg(error);
                    continue;
                }
                const QString text = QString::fromUtf8(message.text);
                if (message.category == "debugmessages") {
                    const QRegularExpressionMatch dropped = dropNotice.match(text);
                    const QRegularExpressionMatch history = historyNotice.match(text);
                    if (dropped.hasMatch()) {
                        result.counted += dropped.captured(1).toULongLong();
                        drops += dropped.captured(1).toULongLong();
                    } else if (history.hasMatch()) {
                        result.counted += history.captured(2).toULongLong();
                        ++historyNotices;
                    }
                    continue;
                }
                const QRegularExpressionMatch match = numbered.match(text);
                if (message.category != "soak" || !match.hasMatch()) {
                    result.failures << QStringLiteral("client %1: %2").arg(c).arg(text);
                    continue;
                }
                ++result.shown;
                const int t = match.captured(1).toInt();
                const qint64 m = match.captured(2).toLongLong();
                if (m <= last[size_t(t)])
                    result.failures << QStringLiteral("client %1: thread %2: %3 after %4")
                                               .arg(c).arg(t).arg(m).arg(last[size_t(t)]);
                last[size_t(t)] = m;
                if (match.capturedLength(4) > 0) {
                    const qint64 s = match.captured(4).toLongLong();
                    if (s <= lastSequence)
                        result.failures << QStringLiteral("client %1: sequence %2 after %3")
                                                   .arg(c).arg(s).arg(lastSequence);
                    lastSequence = s;
                }
                if (historyNotices == 0)
                    continue;
                if (liveLast[size_t(t)] >= 0) {
                    const quint64 gap = quint64(m - liveLast[size_t(t)] - 1);
                    if (gap > drops - dropsAtLast[size_t(t)])
                        result.failures
                                << QStringLiteral("client %1: thread %2: %3 missing before %4, "
                                                  "%5 counted")
                                           .arg(c).arg(t).arg(gap).arg(m)
                                           .arg(drops - dropsAtLast[size_t(t)]);
                }
                liveLast[size_t(t)] = m;
                dropsAtLast[size_t(t)] = drops;
            }
            if (historyNotices > 1)
                result.failures << QStringLiteral("client %1: %2 history notices")
                                           .arg(c).arg(historyNotices);
        }
        return result;
    };
    // Ends as soon as everything is told, or once more is told than was
    // logged, which has failed already.
    Account result;
    QDeadlineTimer deadline(20000);
    do {
        result = account();
        if (result.shown + result.counted >= total || !result.failures.isEmpty())
            break;
        QThread::msleep(20);
    } while (!deadline.hasExpired());
    QVERIFY2(result.failures.isEmpty(), qPrintable(result.failures.mid(0, 20).join(u'\n')));
    QCOMPARE(result.shown + result.counted, total);
    qDebug("%lld messages from %d threads, %d clients: %llu shown, %llu counted as dropped or "
           "overwritten",
           qint64(total), threadCount, int(clients.size()), result.shown, result.counted);
    // Every way of losing a message was taken, many times, and every
    // message was shown to some client as well.
    QVERIFY(clients.size() > 4);
    QVERIFY(result.counted > 0);
    QVERIFY(result.shown > 0);
}

QTEST_GUILESS_MAIN(tst_Soak)
#include "tst_soak.moc"

// SPDX-License-Identifier: BSD-3-Clause
#include "historynotice.h"
#include "hostprocess.h"
#include "messagecollector.h"
#include "orderedlogging.h"
#include "throttledclient.h"

#include <protocol.h>

#include <QtTest/QtTest>

#include <memory>

// An application that starts without waiting for a client and keeps its
// recent log, through Qt's real connector: what a client that comes later
// receives of what was logged before it, the notice between that and the
// live messages, and what an application without a history does instead.
class tst_History : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void attachWhileThreadsLog_data();
    void attachWhileThreadsLog();
    void ringKeepsTheNewest_data();
    void ringKeepsTheNewest();
    void nextClientReceivesWhatItMissed_data();
    void nextClientReceivesWhatItMissed();
    void withoutHistory_data();
    void withoutHistory();
    void handlerOverOursStays_data();
    void handlerOverOursStays();
    void endsWithoutWaiting_data();
    void endsWithoutWaiting();
    void eachLineCarriesItsThread();
    void overwrittenCountsWhatEachClientMissed();

private:
    // Starts the test host with that history, or with the variable unset for
    // a null one; a host that does not wait for a client is ready on return.
    quint16 startHost(const QString &history, HostProcess::Start how = HostProcess::NotWaiting);
    bool connectClient(quint16 port);
    // "connected" or "unconnected", then "enabled" or "off", as the host's
    // connector sees its connection and our service now.
    QByteArray connectionState();
    // The notice comes with the client's first messages, from messages()[first]
    // on; the bound only ends the wait sooner than the test's timeout where
    // none comes.
    bool waitForNotice(int first = 0);
    // Logs text in category host.CATEGORY and waits until it has arrived.
    bool logAndAwait(const QByteArray &category, const QByteArray &text);

    std::unique_ptr<HostProcess> host;
    std::unique_ptr<MessageCollector> client;
};

namespace {
const QString historyVariable = QStringLiteral("QT_DEBUGMESSAGES_HISTORY");

// Where the history notices are, and what the first of them says.
struct Seam
{
    QVector<int> at;
    qint64 kept = -1;
    qint64 overwritten = -1;
};

bool isHistoryNotice(const DebugMessage &message, Seam *seam = nullptr)
{
    Seam found;
    if (!historyNoticeCounts(message, &found.kept, &found.overwritten))
        return false;
    if (seam) {
        seam->kept = found.kept;
        seam->overwritten = found.overwritten;
    }
    return true;
}

// From messages[first] on.
Seam findSeam(const QVector<DebugMessage> &messages, int first = 0)
{
    Seam seam;
    for (int i = first; i < messages.size(); ++i) {
        Seam found;
        if (isHistoryNotice(messages.at(i), &found)) {
            if (seam.at.isEmpty())
                seam = found;
            seam.at << i;
        }
    }
    return seam;
}

// The texts of one category, of what the client received or what the
// host's handler did, from messages[first] up to messages[end].
template <typename Message>
QByteArrayList textsIn(const QVector<Message> &messages, const QByteArray &category,
                       int first = 0, int end = -1)
{
    QByteArrayList texts;
    for (int i = first; i < (end < 0 ? messages.size() : end); ++i) {
        if (messages.at(i).category == category)
            texts << messages.at(i).text;
    }
    return texts;
}

// Everything that arrived, one message a line, for a failure to show.
QByteArray described(const QVector<DebugMessage> &messages, int first = 0)
{
    QByteArray lines;
    for (int i = first; i < messages.size(); ++i)
        lines += QByteArray::number(i) + ": " + messages.at(i).category + ": "
                + messages.at(i).text + '\n';
    return lines;
}

enum Going { Closes, SwitchesOff };
} // namespace
Q_DECLARE_METATYPE(Going)
Q_DECLARE_METATYPE(HostProcess::Start)

void tst_History::cleanup()
{
    if (QTest::currentTestFailed() && host)
        qWarning("test host's standard error:\n%s", host->standardError().constData());
    client.reset();
    host.reset();
}

quint16 tst_History::startHost(const QString &history, HostProcess::Start how)
{
    host = std::make_unique<HostProcess>();
    const quint16 port = host->reservePort();
    if (history.isNull())
        host->removeEnvironmentVariable(historyVariable);
    else
        host->setEnvironmentVariable(historyVariable, history);
    host->start(port, QStringLiteral("DebugMessages"), how);
    if (how == HostProcess::NotWaiting && !host->waitForLine("READY"))
        return 0;
    return port;
}

bool tst_History::connectClient(quint16 port)
{
    client = std::make_unique<MessageCollector>();
    if (client->open(port))
        return true;
    qWarning("%s", qPrintable(client->problem()));
    return false;
}

bool tst_History::waitForNotice(int first)
{
    return client->waitForMessage(
            [](const DebugMessage &message) { return isHistoryNotice(message); }, 5000, first);
}

QByteArray tst_History::connectionState()
{
    QByteArray state;
    if (!host->run("connection", 3000) || !host->waitForLine("CONNECTION ", &state, 1000))
        return QByteArray();
    return state;
}

bool tst_History::logAndAwait(const QByteArray &category, const QByteArray &text)
{
    if (!host->run("log-in host." + category + ' ' + text))
        return false;
    if (client->waitForMessage([&](const DebugMessage &message) {
            return message.category == "host." + category && message.text == text;
        }))
        return true;
    qWarning("%s", qPrintable(client->problem()));
    return false;
}

void tst_History::attachWhileThreadsLog_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<int>("steps");

    QTest::newRow("eight threads chained through one mutex") << QByteArray("chain") << 9;
    QTest::newRow("two threads taking turns through a mutex") << QByteArray("mutex") << 3;
    QTest::newRow("a worker's messages, then the joining thread's") << QByteArray("join") << 2;
    QTest::newRow("a queued call to another thread") << QByteArray("signal") << 2;
    QTest::newRow("an atomic flag another thread waits for") << QByteArray("atomic") << 2;
}

// Threads log in an order that the program sets, from before any client
// until well after one came. The host's own handler is called as each
// message is logged, one after the other: the client receives exactly that
// sequence, the part before it came as the history, then the notice.
void tst_History::attachWhileThreadsLog()
{
    QFETCH(QByteArray, scenario);
    QFETCH(int, steps);

    // Nothing gives way however long the client takes to come.
    const quint16 port = startHost(QStringLiteral("16M"));
    QVERIFY(port);
    QVERIFY(host->run("ordered-until " + scenario));
    const int eachSide = 50 * steps * orderedMessagesPerStep;
    QVERIFY(QTest::qWaitFor([&] { return host->handled().size() >= eachSide; }, 10000));
    QVERIFY(connectClient(port));
    QVERIFY2(waitForNotice(), qPrintable(client->problem()));
    const int atNotice = client->messages().size();
    QVERIFY2(client->waitForMessages(atNotice + eachSide), qPrintable(client->problem()));
    QVERIFY(host->run("ordered-stop"));
    QByteArray repetitions;
    QVERIFY(host->waitForLine("ORDERED ", &repetitions));
    QVERIFY(logAndAwait("end", "end"));
    QTRY_VERIFY_WITH_TIMEOUT(!textsIn(host->handled(), "host.end").isEmpty(), 3000);

    const QVector<DebugMessage> &received = client->messages();
    const Seam seam = findSeam(received);
    QVERIFY2(seam.at.size() == 1, described(received, received.size() - 1).constData());
    const int notice = seam.at.first();
    QCOMPARE(seam.kept, qint64(notice));
    QCOMPARE(seam.overwritten, 0);

    const QByteArrayList handled = textsIn(host->handled(), "host.order");
    QCOMPARE(handled.size(), repetitions.toInt() * steps * orderedMessagesPerStep);
    const QByteArrayList history = textsIn(received, "host.order", 0, notice);
    const QByteArrayList live = textsIn(received, "host.order", notice + 1);
    QCOMPARE(history + live, handled);
    // Before the notice, besides those, only what the connector logged as it
    // started; all of them logged before the client came, so not stamped
    // later than the notice that says so.
    QCOMPARE(notice - history.size(), host->handledBeforeReady());
    for (int i = 0; i < notice; ++i)
        QVERIFY2(received.at(i).timestamp <= received.at(notice).timestamp,
                 qPrintable(QStringLiteral("message %1 at %2 ns, the notice at %3 ns")
                                    .arg(i)
                                    .arg(received.at(i).timestamp)
                                    .arg(received.at(notice).timestamp)));
    // The client came while the threads logged.
    QVERIFY2(history.size() >= eachSide && live.size() >= eachSide,
             qPrintable(QStringLiteral("%1 before the notice, %2 after")
                                .arg(history.size())
                                .arg(live.size())));
    // After the notice, only what the test had logged.
    QCOMPARE(live.size() + 2, received.size() - notice);
}

void tst_History::ringKeepsTheNewest_data()
{
    QTest::addColumn<QString>("history");
    QTest::addColumn<qint64>("capacity");
    // Messages logged by each of so many threads; none logs on the host's
    // main thread alone.
    QTest::addColumn<int>("logged");
    QTest::addColumn<int>("threads");
    // Whether the client asks for logging rules and each message's thread
    // as it comes, as qtlogcat does; the answer may come before the notice.
    QTest::addColumn<bool>("asks");

    const qint64 k64 = 64 * 1024;
    const qint64 m1 = 1024 * 1024;
    QTest::newRow("64K, overflowing") << QStringLiteral("64K") << k64 << 5000 << 0 << false;
    QTest::newRow("in bytes") << QStringLiteral("65536") << k64 << 5000 << 0 << false;
    QTest::newRow("lower case k") << QStringLiteral("64k") << k64 << 5000 << 0 << false;
    QTest::newRow("1M, overflowing") << QStringLiteral("1M") << m1 << 40000 << 0 << false;
    QTest::newRow("lower case m") << QStringLiteral("1m") << m1 << 40000 << 0 << false;
    QTest::newRow("64K, not full") << QStringLiteral("64K") << k64 << 100 << 0 << false;
    QTest::newRow("64M, the largest") << QStringLiteral("64M") << 64 * m1 << 2000 << 0 << false;
    QTest::newRow("nothing logged") << QStringLiteral("64K") << k64 << 0 << 0 << false;
    QTest::newRow("64K, overflowing from four threads")
            << QStringLiteral("64K") << k64 << 2000 << 4 << false;
    QTest::newRow("1M, overflowing from eight threads")
            << QStringLiteral("1M") << m1 << 6000 << 8 << false;
    QTest::newRow("64K, not full, from four threads")
            << QStringLiteral("64K") << k64 << 50 << 4 << false;
    QTest::newRow("64K, overflowing, a client that asks")
            << QStringLiteral("64K") << k64 << 5000 << 0 << true;
    QTest::newRow("64K, not full, a client that asks")
            << QStringLiteral("64K") << k64 << 100 << 0 << true;
}

// Messages of one packet size fill a ring of a known size before the
// client comes: it receives the newest of them, each thread's contiguous
// and in order, as many as the ring holds, and the notice counts them and
// those that gave way, then live messages follow.
void tst_History::ringKeepsTheNewest()
{
    QFETCH(QString, history);
    QFETCH(qint64, capacity);
    QFETCH(int, logged);
    QFETCH(int, threads);
    QFETCH(bool, asks);

    const quint16 port = startHost(history);
    QVERIFY(port);
    QVERIFY(host->run("fixed " + QByteArray::number(logged) + ' ' + QByteArray::number(threads)));
    QVERIFY(connectClient(port));
    if (asks) {
        client->connection().sendServiceMessage(
                QStringLiteral("DebugMessages"),
                Protocol::rulesRequest(QByteArray(), Protocol::ThreadOfEachMessage,
                                       client->connection().streamVersion()));
    }
    QVERIFY2(waitForNotice(), qPrintable(client->problem()));
    // The request may still be on its way: what is logged before it took
    // effect would come without its thread.
    if (asks) {
        QVERIFY2(client->waitForMessage([](const DebugMessage &message) {
                     return message.category == "debugmessages" && !isHistoryNotice(message);
                 }),
                 qPrintable(client->problem()));
    }
    QVERIFY(logAndAwait("live", "live"));

    const QVector<DebugMessage> &received = client->messages();
    // Kept before the client asked, the history has no threads; what comes
    // after the answer has them.
    QCOMPARE(received.constLast().hasThread, asks);
    const Seam seam = findSeam(received);
    QVERIFY2(seam.at.size() == 1, described(received).constData());
    const int notice = seam.at.first();
    // The answer to the request is sent ahead of what is queued.
    const int answers = textsIn(received, "debugmessages", 0, notice).size();
    QCOMPARE(answers + textsIn(received, "debugmessages", notice + 1).size(), asks ? 1 : 0);
    QCOMPARE(seam.kept, qint64(notice - answers));
    const DebugMessage &noticeMessage = received.at(notice);
    QCOMPARE(noticeMessage.type, int(QtInfoMsg));
    QCOMPARE(noticeMessage.category, QByteArray("debugmessages"));
    QCOMPARE(noticeMessage.file, QByteArray(""));
    QCOMPARE(noticeMessage.function, QByteArray(""));
    QCOMPARE(noticeMessage.line, 0);
    QCOMPARE(textsIn(received, "host.live", notice + 1), QByteArrayList{"live"});
    QCOMPARE(received.size(), notice + 2 + (asks ? 1 - answers : 0));

    // Each thread's newest, contiguous, in order.
    const QByteArrayList kept = textsIn(received, "host.fixed", 0, notice);
    QCOMPARE(textsIn(received, "host.fixed"), kept);
    QVector<QByteArrayList> keptOf(qMax(threads, 1));
    for (const QByteArray &text : kept) {
        const int thread = text.split(' ').value(1).toInt();
        QVERIFY2(thread >= 0 && thread < keptOf.size(), text.constData());
        keptOf[thread] << text;
    }
    for (int t = 0; t < keptOf.size(); ++t) {
        const int oldest = logged - keptOf.at(t).size();
        for (int i = 0; i < keptOf.at(t).size(); ++i) {
            QCOMPARE(keptOf.at(t).at(i), "fixed " + QByteArray::number(t) + ' '
                             + QByteArray::number(oldest + i).rightJustified(8, '0'));
        }
    }
    // Whatever the application logged before the client came: the test's
    // own, and what the connector logged as it started.
    const int total = logged * qMax(threads, 1);
    QCOMPARE(seam.kept + seam.overwritten, qint64(total + host->handledBeforeReady()));

    qint64 keptBytes = 0;
    int packetSize = 0;
    for (int i = 0; i < notice; ++i) {
        if (received.at(i).category != "debugmessages")
            keptBytes += client->packetSizes().at(i);
        if (received.at(i).category == "host.fixed")
            packetSize = client->packetSizes().at(i);
    }
    QVERIFY2(keptBytes <= capacity, QByteArray::number(keptBytes).constData());
    if (total > 0) {
        if (qint64(total) * packetSize <= capacity / 2) {
            QCOMPARE(kept.size(), total);
            QCOMPARE(seam.kept, qint64(total + host->handledBeforeReady()));
        } else {
            // Most of the ring holds messages.
            QVERIFY2(keptBytes >= capacity / 2,
                     qPrintable(QStringLiteral("%1 messages of %2 bytes kept")
                                        .arg(kept.size())
                                        .arg(packetSize)));
        }
    }
    QVERIFY(host->run("quit"));
    QVERIFY(host->waitForExit());
    QVERIFY(!host->standardError().contains(historyVariable.toLatin1()));
}

void tst_History::nextClientReceivesWhatItMissed_data()
{
    QTest::addColumn<Going>("going");
    QTest::addColumn<HostProcess::Start>("how");
    // Messages logged between the two clients.
    QTest::addColumn<int>("between");

    QTest::newRow("closes") << Closes << HostProcess::NotWaiting << 20;
    QTest::newRow("closes, nothing between") << Closes << HostProcess::NotWaiting << 0;
    QTest::newRow("closes, blocking") << Closes << HostProcess::WaitingForClient << 20;
    // More than the connection takes at once: the history goes in many
    // takes, and the notice counts them all.
    QTest::newRow("closes, a history of many takes") << Closes << HostProcess::NotWaiting << 20000;
    QTest::newRow("switches the service off and on")
            << SwitchesOff << HostProcess::NotWaiting << 20;
}

// A client reads and goes, or switches the service off and later on again;
// what the application logged meanwhile is the history of the client that
// comes next, and nothing that the first one received comes again.
void tst_History::nextClientReceivesWhatItMissed()
{
    QFETCH(Going, going);
    QFETCH(HostProcess::Start, how);
    QFETCH(int, between);

    const quint16 port = startHost(QStringLiteral("4M"), how);
    QVERIFY(port);
    QVERIFY(connectClient(port));
    if (how == HostProcess::WaitingForClient)
        QVERIFY(host->waitForLine("READY"));
    QVERIFY(host->run("fixed 10"));
    QVERIFY2(client->waitForMessage([](const DebugMessage &message) {
                 return message.text == "fixed 0 00000009";
             }),
             qPrintable(client->problem()));

    // Once the connector's thread has seen the client go, whatever is
    // logged is the next client's.
    if (going == Closes) {
        client.reset();
        QTRY_VERIFY_WITH_TIMEOUT(connectionState().startsWith("unconnected "), 3000);
    } else {
        client->connection().setServices({});
        QTRY_COMPARE_WITH_TIMEOUT(connectionState(), QByteArray("connected off"), 3000);
    }
    QVERIFY(host->run("burst " + QByteArray::number(between)));
    int first = 0;
    if (going == Closes) {
        QVERIFY(connectClient(port));
    } else {
        first = client->messages().size();
        client->connection().setServices({QStringLiteral("DebugMessages")});
    }
    QVERIFY2(waitForNotice(first), qPrintable(client->problem()));
    QVERIFY(logAndAwait("after", "after"));

    const QVector<DebugMessage> &received = client->messages();
    const Seam seam = findSeam(received, first);
    QVERIFY2(seam.at.size() == 1 && seam.at.first() == first + between,
             described(received, first).constData());
    QCOMPARE(seam.kept, between);
    QCOMPARE(seam.overwritten, 0);
    for (int i = 0; i < between; ++i)
        QCOMPARE(received.at(first + i).text, "burst " + QByteArray::number(i));
    QCOMPARE(received.size(), first + between + 2);
}

void tst_History::withoutHistory_data()
{
    QTest::addColumn<QString>("history");
    QTest::addColumn<HostProcess::Start>("how");
    // Whether the value is reported as no size.
    QTest::addColumn<bool>("complaint");

    QTest::newRow("unset") << QString() << HostProcess::NotWaiting << false;
    QTest::newRow("unset, blocking") << QString() << HostProcess::WaitingForClient << false;
    QTest::newRow("0") << QStringLiteral("0") << HostProcess::NotWaiting << false;
    QTest::newRow("0, blocking") << QStringLiteral("0") << HostProcess::WaitingForClient << false;
    QTest::newRow("empty") << QStringLiteral("") << HostProcess::NotWaiting << false;
    QTest::newRow("lots") << QStringLiteral("lots") << HostProcess::NotWaiting << true;
    QTest::newRow("lots, blocking")
            << QStringLiteral("lots") << HostProcess::WaitingForClient << true;
    QTest::newRow("4G") << QStringLiteral("4G") << HostProcess::NotWaiting << true;
    QTest::newRow("-1") << QStringLiteral("-1") << HostProcess::NotWaiting << true;
    QTest::newRow("4MB") << QStringLiteral("4MB") << HostProcess::NotWaiting << true;
    QTest::newRow("over the largest") << QStringLiteral("65M") << HostProcess::NotWaiting << true;
}

// Without a history, the handler is ours only while a client has the
// service enabled, and a client receives only what was logged after it
// came, with no notice; a value that is no size says so once.
void tst_History::withoutHistory()
{
    QFETCH(QString, history);
    QFETCH(HostProcess::Start, how);
    QFETCH(bool, complaint);

    const quint16 port = startHost(history, how);
    QVERIFY(port);
    if (how == HostProcess::NotWaiting) {
        QCOMPARE(host->currentHandler(), QStringLiteral("host"));
        QVERIFY(host->run("log-in host.before before"));
        QVERIFY(connectClient(port));
    } else {
        QVERIFY(connectClient(port));
        QVERIFY(host->waitForLine("READY"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(host->currentHandler(), QStringLiteral("other"), 3000);
    QVERIFY(logAndAwait("after", "after"));
    QVERIFY2(client->messages().size() == 1, described(client->messages()).constData());

    QVERIFY(host->run("quit"));
    QVERIFY(host->waitForExit());
    const QByteArray complaints = host->standardError();
    QByteArrayList told;
    for (const QByteArray &line : complaints.split('\n')) {
        if (line.contains(historyVariable.toLatin1()))
            told << line;
    }
    if (complaint) {
        QCOMPARE(told, QByteArrayList{"DebugMessages: QT_DEBUGMESSAGES_HISTORY=\""
                                      + history.toLatin1()
                                      + "\" is not a size such as 4M (at most 64M); the "
                                        "history stays off"});
    } else {
        QCOMPARE(told, QByteArrayList());
    }
}

void tst_History::handlerOverOursStays_data()
{
    QTest::addColumn<bool>("chains");

    QTest::newRow("chaining to ours") << true;
    QTest::newRow("keeping the messages") << false;
}

// The application installs its handler over ours while ours records, before
// any client: it stays in force after a client came. Chaining to ours, each
// message reaches the client and the handler ours displaced once; keeping
// them, ours sees none.
void tst_History::handlerOverOursStays()
{
    QFETCH(bool, chains);

    const quint16 port = startHost(QStringLiteral("4M"));
    QVERIFY(port);
    // Ours records from the start.
    QCOMPARE(host->currentHandler(), QStringLiteral("other"));
    QVERIFY(host->run(chains ? "overlay chain" : "overlay alone"));
    QVERIFY(host->run("log-in host.early early"));
    QVERIFY(host->waitForLine("OVERLAID =" + QByteArray("early").toHex()));
    QVERIFY(connectClient(port));
    QVERIFY2(waitForNotice(), qPrintable(client->problem()));
    QCOMPARE(host->currentHandler(), QStringLiteral("overlay"));
    QVERIFY(host->run("log-in host.late late"));
    QVERIFY(host->waitForLine("OVERLAID =" + QByteArray("late").toHex()));
    if (!chains) {
        // Ours again, for a message that shows where the others would be.
        QVERIFY(host->run("overlay off"));
        QCOMPARE(host->currentHandler(), QStringLiteral("other"));
    }
    QVERIFY(logAndAwait("marker", "marker"));
    QTRY_VERIFY_WITH_TIMEOUT(!textsIn(host->handled(), "host.marker").isEmpty(), 3000);

    const QVector<DebugMessage> &received = client->messages();
    const Seam seam = findSeam(received);
    QVERIFY2(seam.at.size() == 1, described(received).constData());
    const int notice = seam.at.first();
    QCOMPARE(seam.kept, qint64(notice));
    const QByteArrayList passedOn = chains ? QByteArrayList{"early", "late"} : QByteArrayList();
    QCOMPARE(textsIn(received, "host.early", 0, notice) + textsIn(received, "host.late", notice),
             passedOn);
    QCOMPARE(textsIn(received, "host.late", 0, notice), QByteArrayList());
    QCOMPARE(textsIn(received, "host.early", notice), QByteArrayList());
    QCOMPARE(textsIn(host->handled(), "host.early") + textsIn(host->handled(), "host.late"),
             passedOn);
}

void tst_History::endsWithoutWaiting_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("fatal");

    QTest::newRow("qFatal on the main thread") << QByteArray("fatal 1000") << true;
    QTest::newRow("qFatal on a worker thread") << QByteArray("fatal-on-worker 1000") << true;
    QTest::newRow("exit()") << QByteArray("exit 1000") << false;
    QTest::newRow("return from main()") << QByteArray("quit") << false;
}

// With a history and no client, the application ends at once: nothing it
// recorded has anyone to wait for.
void tst_History::endsWithoutWaiting()
{
    QFETCH(QByteArray, command);
    QFETCH(bool, fatal);

    QVERIFY(startHost(QStringLiteral("4M")));
    QCOMPARE(host->currentHandler(), QStringLiteral("other"));
    host->run(command, 0);
    QByteArray heldUp;
    QVERIFY(host->waitForLine("HELD-UP ", &heldUp));
    QVERIFY(host->waitForExit());
    if (fatal) {
        // The application's own handler had the last word.
        QVERIFY(host->waitForLine("FATAL fatal end"));
        QCOMPARE(host->exitStatus(), QProcess::CrashExit);
    }
    // A wait for a client, which the plugin gives up after a second, would
    // show here.
    QVERIFY2(heldUp.toInt() < 1000, heldUp.constData());
}

// A client that asks for each message's thread, with its hello, gets it for
// the history too: every line has the thread that logged it.
void tst_History::eachLineCarriesItsThread()
{
    constexpr int threads = 4;
    constexpr int perThread = 50;
    // Each round's host begins anew; the first message of a thread is the
    // one most likely to be written before a client asked for anything.
    for (int round = 0; round < 10; ++round) {
        const quint16 port = startHost(QStringLiteral("1M"));
        QVERIFY(port);
        QVERIFY(host->run("threads " + QByteArray::number(threads) + ' '
                          + QByteArray::number(perThread)));
        QVERIFY(host->run("log on-the-main-thread"));
        ThrottledClient reader;
        reader.setMessageWithHello(Protocol::rulesRequest(
                QByteArray(), Protocol::ThreadOfEachMessage, Protocol::helloStreamVersion));
        reader.connectToPort(port);
        QVERIFY2(reader.waitUntil([&] { return !findSeam(reader.messages()).at.isEmpty(); },
                                  10000),
                 qPrintable(reader.problem()));
        const QVector<DebugMessage> &messages = reader.messages();
        const Seam seam = findSeam(messages);
        // The host's workers log with their number as the line.
        QHash<int, qint64> ids;
        QHash<int, quint64> objects;
        int lines = 0;
        for (int i = 0; i < seam.at.first(); ++i) {
            const DebugMessage &message = messages.at(i);
            if (message.category == "debugmessages")
                continue;
            QVERIFY2(message.hasThread, described(messages).constData());
            if (message.text == "on-the-main-thread") {
                // On Linux the main thread's id is the process's.
                QCOMPARE(message.threadId, host->processId());
                ++lines;
            }
            if (message.file != "worker.cpp")
                continue;
            ++lines;
            QVERIFY(message.threadId != host->processId());
            QCOMPARE(ids.value(message.line, message.threadId), message.threadId);
            QCOMPARE(objects.value(message.line, message.threadObject), message.threadObject);
            ids.insert(message.line, message.threadId);
            objects.insert(message.line, message.threadObject);
        }
        QCOMPARE(lines, threads * perThread + 1);
        QCOMPARE(QSet<qint64>(ids.begin(), ids.end()).size(), threads);
        QCOMPARE(QSet<quint64>(objects.begin(), objects.end()).size(), threads);
        host.reset();
    }
}

// Each client's notice counts what gave way since the client before it
// went, not what that client was told of already.
void tst_History::overwrittenCountsWhatEachClientMissed()
{
    const quint16 port = startHost(QStringLiteral("64K"));
    QVERIFY(port);
    // Far more than 64 KiB of packets each time.
    const int logged = 4000;
    for (int round = 0; round < 3; ++round) {
        QVERIFY(host->run("fixed " + QByteArray::number(logged)));
        QVERIFY(connectClient(port));
        QVERIFY2(waitForNotice(), qPrintable(client->problem()));
        const Seam seam = findSeam(client->messages());
        // The first history also holds what Qt's server logged as it began
        // to wait for a client.
        const int expected = logged + (round == 0 ? 1 : 0);
        QVERIFY2(seam.overwritten > 0, described(client->messages()).right(2000).constData());
        QCOMPARE(seam.kept + seam.overwritten, qint64(expected));
        client.reset();
        QTRY_VERIFY_WITH_TIMEOUT(connectionState().startsWith("unconnected "), 3000);
    }
}

QTEST_GUILESS_MAIN(tst_History)
#include "tst_history.moc"

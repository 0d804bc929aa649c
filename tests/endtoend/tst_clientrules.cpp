// SPDX-License-Identifier: BSD-3-Clause
#include "hostprocess.h"
#include "messagecollector.h"
#include "throttledclient.h"

#include <protocol.h>

#include <QtTest/QtTest>

#include <memory>

// Logging rules that the client sends, applied in the application through
// Qt's real connector: what each rule lets reach the client, and what it
// leaves the application's own handler, which a client must never change.
class tst_ClientRules : public QObject
{
    Q_OBJECT

public:
    enum Made { BeforeTheRequest, AfterTheRequest, WithoutACategoryObject };
    Q_ENUM(Made)
    enum ClientAtExit { Stays, Goes, ClearsItsRules };
    Q_ENUM(ClientAtExit)

private slots:
    void init();
    void cleanup();
    void routing_data();
    void routing();
    void restoredWhenTheServiceIsDisabled();
    void restoredWhenTheClientGoes_data();
    void restoredWhenTheClientGoes();
    void badRequests_data();
    void badRequests();
    void threadAndProcess();
    void extrasEndWithTheClient();
    void queuedForTheNextClientAsItAsks();
    void requestWithTheHelloInForceAtOnce();
    void ownOutputUntouchedWhileRulesChange();
    void requestsCoalesce();
    void exitsNormally_data();
    void exitsNormally();

private:
    void request(const QByteArray &message);
    bool request(const QByteArray &rules, QByteArray *answer);
    // Logs a marker and waits for it, so that everything logged before it
    // has either arrived or never will.
    bool sync();
    bool clientReceived(const QByteArray &text) const;
    // Whether debug messages of qt.test.gone are enabled in the host: "0",
    // "1", or "unknown" if it did not say.
    QByteArray debugEnabled();
    bool applicationHandled(const QByteArray &text) const;

    std::unique_ptr<HostProcess> host;
    std::unique_ptr<MessageCollector> client;
    quint16 port = 0;
    // Where to look for the next answer.
    int answersFrom = 0;
    int syncs = 0;
};

namespace {
bool isAnswer(const DebugMessage &message)
{
    return message.category == "debugmessages" && message.type == QtInfoMsg;
}
} // namespace
Q_DECLARE_METATYPE(HostProcess::Start)

void tst_ClientRules::init()
{
    host = std::make_unique<HostProcess>();
    port = host->reservePort();
    host->start(port);
    client = std::make_unique<MessageCollector>();
    QVERIFY2(client->open(port), qPrintable(client->problem()));
    QVERIFY(host->waitForLine("READY"));
    answersFrom = 0;
}

void tst_ClientRules::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning("test host's standard error:\n%s", host->standardError().constData());
    client.reset();
    host.reset();
}

void tst_ClientRules::request(const QByteArray &message)
{
    client->connection().sendServiceMessage(QStringLiteral("DebugMessages"), message);
}

bool tst_ClientRules::request(const QByteArray &rules, QByteArray *answer)
{
    request(Protocol::rulesRequest(rules, 0, client->connection().streamVersion()));
    // Each poll looks at every message again, and other threads may log
    // after the answer: the answer is the first after the one before.
    if (!client->waitForMessage(isAnswer, 20000, answersFrom))
        return false;
    const QVector<DebugMessage> &messages = client->messages();
    while (!isAnswer(messages.at(answersFrom)))
        ++answersFrom;
    *answer = messages.at(answersFrom++).text;
    return true;
}

bool tst_ClientRules::sync()
{
    const QByteArray marker = "sync-" + QByteArray::number(++syncs);
    return host->run("log-category sync.marker 1 " + marker)
            && client->waitForMessage([&](const DebugMessage &m) { return m.text == marker; });
}

bool tst_ClientRules::clientReceived(const QByteArray &text) const
{
    for (const DebugMessage &message : client->messages()) {
        if (message.text == text)
            return true;
    }
    return false;
}

bool tst_ClientRules::applicationHandled(const QByteArray &text) const
{
    for (const HandledMessage &message : host->handled()) {
        if (message.text == text)
            return true;
    }
    return false;
}

void tst_ClientRules::routing_data()
{
    QTest::addColumn<QByteArray>("clientRules");
    QTest::addColumn<QByteArray>("ownRules");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<int>("type");
    QTest::addColumn<Made>("made");
    QTest::addColumn<bool>("toClient");
    QTest::addColumn<bool>("toApplication");

    // Qt's default keeps qt.* debug off: the client alone sees it.
    QTest::newRow("Qt's own debug, enabled by the client")
            << QByteArray("qt.test.*=true") << QByteArray() << QByteArray("qt.test.rules")
            << int(QtDebugMsg) << BeforeTheRequest << true << false;
    QTest::newRow("a category made after the request")
            << QByteArray("qt.late.*.debug=true") << QByteArray() << QByteArray("qt.late.one")
            << int(QtDebugMsg) << AfterTheRequest << true << false;
    QTest::newRow("disabled by the client")
            << QByteArray("app.noisy=false") << QByteArray() << QByteArray("app.noisy")
            << int(QtWarningMsg) << BeforeTheRequest << false << true;
    QTest::newRow("one type disabled, another kept")
            << QByteArray("app.mixed.warning=false") << QByteArray() << QByteArray("app.mixed")
            << int(QtCriticalMsg) << BeforeTheRequest << true << true;
    QTest::newRow("no rule of the client's for it")
            << QByteArray("unrelated=false") << QByteArray() << QByteArray("app.plain")
            << int(QtInfoMsg) << BeforeTheRequest << true << true;
    // The application's own rules, set while the client's are in force,
    // decide its own output.
    QTest::newRow("the application's own rule against the client's")
            << QByteArray("app.own.debug=true") << QByteArray("app.own.debug=false")
            << QByteArray("app.own") << int(QtDebugMsg) << BeforeTheRequest << true << false;
    QTest::newRow("the application's own rule, none of the client's")
            << QByteArray("unrelated=false") << QByteArray("app.quiet=false")
            << QByteArray("app.quiet") << int(QtWarningMsg) << BeforeTheRequest << false << false;
    QTest::newRow("the application's own rule enables what the client's disable")
            << QByteArray("qt.both=false") << QByteArray("qt.both.debug=true")
            << QByteArray("qt.both") << int(QtDebugMsg) << BeforeTheRequest << false << true;
    // A category named in a QMessageLogger, with no QLoggingCategory behind
    // it: nothing of Qt's filters it, the client's rules still do.
    QTest::newRow("a category without a category object, disabled")
            << QByteArray("raw.*=false") << QByteArray() << QByteArray("raw.one")
            << int(QtWarningMsg) << WithoutACategoryObject << false << true;
    QTest::newRow("a category without a category object, not mentioned")
            << QByteArray("other=false") << QByteArray() << QByteArray("raw.two")
            << int(QtWarningMsg) << WithoutACategoryObject << true << true;
}

void tst_ClientRules::routing()
{
    QFETCH(QByteArray, clientRules);
    QFETCH(QByteArray, ownRules);
    QFETCH(QByteArray, category);
    QFETCH(int, type);
    QFETCH(Made, made);
    QFETCH(bool, toClient);
    QFETCH(bool, toApplication);

    if (made == BeforeTheRequest)
        QVERIFY(host->run("make-category " + category));
    QByteArray answer;
    QVERIFY2(request(clientRules, &answer), qPrintable(client->problem()));
    QCOMPARE(answer, "DebugMessages: the client's logging rules are in force: " + clientRules);
    if (!ownRules.isEmpty())
        QVERIFY(host->run("own-rules " + ownRules));
    if (made == WithoutACategoryObject)
        QVERIFY(host->run("log-in " + category + " probe"));
    else
        QVERIFY(host->run("log-category " + category + ' ' + QByteArray::number(type) + " probe"));
    QVERIFY2(sync(), qPrintable(client->problem()));

    QCOMPARE(clientReceived("probe"), toClient);
    QCOMPARE(applicationHandled("probe"), toApplication);
    // Asked for no extras: the packets are the eight fields alone.
    for (const DebugMessage &message : client->messages())
        QVERIFY(!message.hasThread);
    QVERIFY(client->applicationProcesses().isEmpty());
}

void tst_ClientRules::restoredWhenTheServiceIsDisabled()
{
    QVERIFY(host->run("make-category qt.test.restored"));
    QByteArray answer;
    QVERIFY2(request("qt.test.*=true;app.restored=false", &answer), qPrintable(client->problem()));
    QVERIFY(host->run("log-category qt.test.restored 0 while-in-force"));
    QVERIFY2(sync(), qPrintable(client->problem()));
    QVERIFY(clientReceived("while-in-force"));

    client->connection().setServices({});
    QTRY_COMPARE_WITH_TIMEOUT(host->currentHandler(), QStringLiteral("host"), 3000);
    QVERIFY(host->run("log-category qt.test.restored 0 after"));
    QVERIFY(host->run("log-category app.restored 1 still-logged"));
    QVERIFY(!applicationHandled("after"));
    QVERIFY(applicationHandled("still-logged"));
    QVERIFY(!applicationHandled("while-in-force"));
}

QByteArray tst_ClientRules::debugEnabled()
{
    QByteArray enabled;
    return host->run("debug-enabled qt.test.gone", 3000)
                    && host->waitForLine("DEBUG-ENABLED ", &enabled, 1000)
            ? enabled
            : QByteArray("unknown");
}

void tst_ClientRules::restoredWhenTheClientGoes_data()
{
    QTest::addColumn<HostProcess::Start>("how");
    // Whether another client came and went before: the service then finds
    // this one's connection otherwise than the first one's.
    QTest::addColumn<bool>("second");

    QTest::newRow("first client, blocking") << HostProcess::WaitingForClient << false;
    QTest::newRow("first client") << HostProcess::NotWaiting << false;
    QTest::newRow("second client, blocking") << HostProcess::WaitingForClient << true;
    QTest::newRow("second client") << HostProcess::NotWaiting << true;
}

// Qt's server keeps the service enabled from one client to the next: the
// rules must end with the client that asked for them all the same. This one
// says hello, asks for rules and goes, with nothing logged meanwhile, so
// that nothing was handed over to it: it is seen to go all the same.
void tst_ClientRules::restoredWhenTheClientGoes()
{
    QFETCH(HostProcess::Start, how);
    QFETCH(bool, second);

    client.reset();
    host = std::make_unique<HostProcess>();
    const quint16 port = host->reservePort();
    host->start(port, QStringLiteral("DebugMessages"), how);
    if (how == HostProcess::NotWaiting)
        QVERIFY(host->waitForLine("READY"));
    const auto connectClient = [&] {
        client = std::make_unique<MessageCollector>();
        answersFrom = 0;
        return client->open(port);
    };
    if (second) {
        QVERIFY2(connectClient(), qPrintable(client->problem()));
        if (how == HostProcess::WaitingForClient)
            QVERIFY(host->waitForLine("READY"));
        QVERIFY2(sync(), qPrintable(client->problem()));
        client.reset();
        const auto connection = [this] {
            QByteArray state;
            return host->run("connection", 3000) && host->waitForLine("CONNECTION ", &state, 1000)
                    ? state
                    : QByteArray();
        };
        QTRY_VERIFY_WITH_TIMEOUT(connection().startsWith("unconnected"), 3000);
    }
    QVERIFY2(connectClient(), qPrintable(client->problem()));
    if (how == HostProcess::WaitingForClient && !second)
        QVERIFY(host->waitForLine("READY"));
    QCOMPARE(debugEnabled(), QByteArray("0"));
    QByteArray answer;
    QVERIFY2(request("qt.test.gone=true", &answer), qPrintable(client->problem()));
    QCOMPARE(debugEnabled(), QByteArray("1"));
    client.reset();
    QTRY_COMPARE_WITH_TIMEOUT(debugEnabled(), QByteArray("0"), 3000);
}

void tst_ClientRules::badRequests_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("refusal");

    // The request's tag as QDataStream writes a byte array, and what follows.
    const auto framed = [](const QByteArray &tail) -> QByteArray {
        return QByteArray("\0\0\0\7REQUEST", 11) + tail;
    };
    QTest::newRow("not a request") << QByteArray("\0\0\0\5HELLO", 9) << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("no rules") << framed(QByteArray("\0\0\0\1", 4))
                              << QByteArray("it is malformed");
    QTest::newRow("a count of 2^31") << framed(QByteArray("\0\0\0\1\x80\0\0\0", 8))
                                     << QByteArray("it is malformed");
    QTest::newRow("no extras") << framed(QByteArray("\0\0\0\1\0\0\0\1a", 9))
                               << QByteArray("it is malformed");
    QTest::newRow("bytes after the extras")
            << framed(QByteArray("\0\0\0\1\0\0\0\1a\0\0\0\0!", 14))
            << QByteArray("it is malformed");
    QTest::newRow("another version") << framed(QByteArray("\0\0\0\2\0\0\0\0", 8))
                                     << QByteArray("its version is 2; this plugin knows version 1");
    QTest::newRow("rules larger than 64 KiB")
            << Protocol::rulesRequest(QByteArray(64 * 1024, 'x').append("=true"), 0, 12)
            << QByteArray("its rules are larger than 64 KiB");
}

void tst_ClientRules::badRequests()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, refusal);

    QVERIFY(host->run("make-category qt.test.bad"));
    request(message);
    const QByteArray inForce = "DebugMessages: the client's logging rules are in force: qt.test.bad=false";
    request(Protocol::rulesRequest("qt.test.bad=false", 0, client->connection().streamVersion()));
    QVERIFY2(client->waitForMessage([&](const DebugMessage &m) { return m.text == inForce; }),
             qPrintable(client->problem()));
    QVector<QByteArray> answers;
    for (const DebugMessage &received : client->messages()) {
        if (isAnswer(received))
            answers.append(received.text);
    }
    // The bad request changed nothing: the answer to the good one comes next.
    QVector<QByteArray> expected;
    if (!refusal.isEmpty())
        expected.append("DebugMessages: the client's logging rules were refused: " + refusal);
    expected.append(inForce);
    QCOMPARE(answers, expected);
    QVERIFY(host->run("log-category qt.test.bad 1 after"));
    QVERIFY2(sync(), qPrintable(client->problem()));
    QVERIFY(!clientReceived("after"));
    QVERIFY(applicationHandled("after"));
}

void tst_ClientRules::threadAndProcess()
{
    request(Protocol::rulesRequest(QByteArray(),
                                   Protocol::ThreadOfEachMessage | Protocol::ProcessOfTheApplication,
                                   client->connection().streamVersion()));
    QVERIFY2(client->waitForMessage(isAnswer), qPrintable(client->problem()));
    QCOMPARE(client->applicationProcesses().size(), 1);
    QCOMPARE(client->applicationProcesses().first().id, host->processId());
    QCOMPARE(client->applicationProcesses().first().name, QByteArray("debugmessages_testhost"));

    constexpr int threads = 4;
    QVERIFY(host->run("threads " + QByteArray::number(threads) + " 50"));
    QVERIFY(host->run("log on-the-main-thread"));
    QVERIFY2(sync(), qPrintable(client->problem()));

    // The host's workers log with their number as the line.
    QHash<int, qint64> ids;
    QHash<int, quint64> objects;
    for (const DebugMessage &message : client->messages()) {
        // The service's own answer is logged by no thread of the application.
        if (isAnswer(message))
            continue;
        QVERIFY(message.hasThread);
        if (message.text == "on-the-main-thread") {
            // On Linux the main thread's id is the process's.
            QCOMPARE(message.threadId, host->processId());
        } else if (message.file == "worker.cpp") {
            QVERIFY(message.threadId != host->processId());
            QVERIFY(message.threadObject != 0);
            QCOMPARE(ids.value(message.line, message.threadId), message.threadId);
            QCOMPARE(objects.value(message.line, message.threadObject), message.threadObject);
            ids.insert(message.line, message.threadId);
            objects.insert(message.line, message.threadObject);
        }
    }
    QCOMPARE(ids.size(), threads);
    QCOMPARE(QSet<qint64>(ids.begin(), ids.end()).size(), threads);
    QCOMPARE(QSet<quint64>(objects.begin(), objects.end()).size(), threads);
}

void tst_ClientRules::extrasEndWithTheClient()
{
    // What a client asked to come with each message was that client's: the
    // next one, which asks for nothing, gets the eight fields alone.
    request(Protocol::rulesRequest(QByteArray(), Protocol::ThreadOfEachMessage,
                                   client->connection().streamVersion()));
    QVERIFY2(client->waitForMessage(isAnswer), qPrintable(client->problem()));
    QVERIFY(host->run("log for-the-first-client"));
    QVERIFY2(sync(), qPrintable(client->problem()));

    client->connection().setServices({});
    QTRY_COMPARE_WITH_TIMEOUT(host->currentHandler(), QStringLiteral("host"), 3000);
    client->connection().setServices({QStringLiteral("DebugMessages")});
    QTRY_COMPARE_WITH_TIMEOUT(host->currentHandler(), QStringLiteral("other"), 3000);
    QVERIFY(host->run("log for-the-next-client"));
    QVERIFY2(sync(), qPrintable(client->problem()));

    QHash<QByteArray, bool> withThread;
    for (const DebugMessage &message : client->messages())
        withThread.insert(message.text, message.hasThread);
    QCOMPARE(withThread.value("for-the-first-client", false), true);
    QCOMPARE(withThread.value("for-the-next-client", true), false);
}

// What was queued while a client that asked for each message's thread was
// there, and is left for the next one when it goes, reaches that one as it
// asked: a client that asked for nothing reads the eight fields alone.
void tst_ClientRules::queuedForTheNextClientAsItAsks()
{
    client.reset();
    ThrottledClient first;
    first.setMessageWithHello(Protocol::rulesRequest(QByteArray(), Protocol::ThreadOfEachMessage,
                                                     Protocol::helloStreamVersion));
    first.connectToPort(port);
    QVERIFY2(first.waitUntil([&] {
                 return std::any_of(first.messages().cbegin(), first.messages().cend(), isAnswer);
             }, 10000), qPrintable(first.problem()));
    // It stops reading: what is logged now fills its connection, and the
    // rest waits in the queue, where it stays when the client goes.
    first.setRate(0);
    const int burst = 200000;
    QVERIFY(host->run("burst " + QByteArray::number(burst), 20000));
    first.close();

    MessageCollector next;
    QVERIFY2(next.open(port), qPrintable(next.problem()));
    QVERIFY2(next.waitForMessage([&](const DebugMessage &message) {
                 return message.text == "burst " + QByteArray::number(burst - 1);
             }), qPrintable(next.problem()));
    int bursts = 0;
    for (const DebugMessage &message : next.messages()) {
        QVERIFY2(!message.hasThread, message.text.constData());
        bursts += message.category == "host.burst";
    }
    // Most of the burst waited for this client.
    QVERIFY2(bursts > burst / 2, qPrintable(QString::number(bursts)));
}

// A client that sends its request with its hello has it in force for the
// first message that the application logs once the hello has released it:
// a category that only the client's rules enable, and each message's thread.
void tst_ClientRules::requestWithTheHelloInForceAtOnce()
{
    client.reset();
    // The race is between the application going on and the request being
    // read: a few rounds, each with a host of its own.
    for (int round = 0; round < 20; ++round) {
        host = std::make_unique<HostProcess>();
        port = host->reservePort();
        host->startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages")
                                .arg(port),
                        {QStringLiteral("--log-at-once"), QStringLiteral("qt.custom"),
                         QStringLiteral("2")});
        ThrottledClient reader;
        reader.setMessageWithHello(Protocol::rulesRequest("qt.custom.debug=true",
                                                          Protocol::ThreadOfEachMessage,
                                                          Protocol::helloStreamVersion));
        reader.connectToPort(port);
        QVERIFY(host->waitForLine("READY"));
        const auto atOnce = [&] {
            QByteArrayList texts;
            for (const DebugMessage &message : reader.messages()) {
                if (message.category == "qt.custom" && message.hasThread
                    && message.threadId == host->processId())
                    texts += message.text;
            }
            return texts;
        };
        QVERIFY(host->run("log-category sync.marker 1 synced"));
        QVERIFY2(reader.waitUntil([&] {
                     return std::any_of(reader.messages().cbegin(), reader.messages().cend(),
                                        [](const DebugMessage &m) { return m.text == "synced"; });
                 }, 10000),
                 qPrintable(reader.problem()));
        QCOMPARE(atOnce(), (QByteArrayList{"at-once 0", "at-once 1"}));
        host.reset();
    }
}

// While threads log, a client's rules that enable every debug message and
// all of Qt's own are applied, changed and cleared: at no moment may the
// application's own handler receive a message that its own configuration
// switches off, however far Qt's walk over the categories has come.
void tst_ClientRules::ownOutputUntouchedWhileRulesChange()
{
    QVERIFY(host->run("guard start 4 20000"));
    const QByteArray all = "*.debug=true;qt.*=true";
    const QByteArray changes[] = {"qt.*=true", all, "*.debug=true", all, "guard.*=true", all};
    QByteArray answer;
    QVERIFY2(request(all, &answer), qPrintable(client->problem()));
    for (int round = 0; round < 3; ++round) {
        for (const QByteArray &rules : changes) {
            QVERIFY2(request(rules, &answer), qPrintable(client->problem()));
            QCOMPARE(answer, QByteArray("DebugMessages: the client's logging rules are in force: " + rules));
        }
    }
    client.reset();
    QByteArray enabled;
    QTRY_VERIFY_WITH_TIMEOUT(host->run("debug-enabled qt.guard")
                                     && host->waitForLine("DEBUG-ENABLED ", &enabled, 1000)
                                     && enabled == "0",
                             5000);
    QByteArray tally;
    QVERIFY(host->run("guard stop"));
    QVERIFY(host->waitForLine("GUARDED ", &tally));
    const QList<QByteArray> fields = tally.split(' ');
    QCOMPARE(fields.size(), 4);
    QCOMPARE(fields.at(0), QByteArray("unwanted"));
    QCOMPARE(fields.at(1).toLongLong(), 0LL);
    QVERIFY2(fields.at(3).toLongLong() > 0, tally.constData());
}

// A client that sends request after request, as one that sends its rules
// as a user types them does: while one is being applied, the ones that come
// wait, and only the newest of them is applied; each is still answered, in
// order, with the rules in force after it, and the last rules are in force.
void tst_ClientRules::requestsCoalesce()
{
    // Enough categories that a walk takes far longer than the requests
    // take to arrive.
    QVERIFY(host->run("many-categories 100000", 30000));
    QVERIFY(host->run("make-category qt.test.storm"));
    constexpr int requests = 40;
    constexpr int refusedAt = 25;
    const auto rulesOf = [](int i) -> QByteArray {
        return "qt.test.storm=true;qt.storm." + QByteArray::number(i) + "=true";
    };
    for (int i = 0; i < requests; ++i) {
        request(i == refusedAt ? QByteArray("\0\0\0\7REQUEST\0\0\0\2\0\0\0\0", 19)
                               : Protocol::rulesRequest(rulesOf(i), 0,
                                                        client->connection().streamVersion()));
    }
    const auto answers = [this] {
        QVector<QByteArray> texts;
        for (const DebugMessage &received : client->messages()) {
            if (isAnswer(received))
                texts.append(received.text);
        }
        return texts;
    };
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), requests, 5000);
    const QVector<QByteArray> texts = answers();
    QCOMPARE(texts.at(refusedAt), QByteArray("DebugMessages: the client's logging rules were "
                                             "refused: its version is 2; this plugin knows "
                                             "version 1"));
    // Each names the rules of its own request or of a later one, never of
    // one before it, and the last the last; fewer were applied than came.
    const QByteArray inForce = "DebugMessages: the client's logging rules are in force: ";
    int applied = -1;
    QSet<int> named;
    for (int i = 0; i < requests; ++i) {
        if (i == refusedAt)
            continue;
        QVERIFY2(texts.at(i).startsWith(QByteArray(inForce + "qt.test.storm=true;qt.storm.")),
                 texts.at(i).constData());
        const int of = texts.at(i).mid(texts.at(i).lastIndexOf('.') + 1).split('=').first().toInt();
        QVERIFY2(of >= i && of >= applied, texts.at(i).constData());
        applied = of;
        named.insert(of);
    }
    QCOMPARE(applied, requests - 1);
    QVERIFY2(named.size() < requests / 2, qPrintable(QString::number(named.size())));
    QVERIFY(host->run("log-category qt.test.storm 0 after-the-storm"));
    QVERIFY2(sync(), qPrintable(client->problem()));
    QVERIFY(clientReceived("after-the-storm"));
}

void tst_ClientRules::exitsNormally_data()
{
    QTest::addColumn<bool>("ownFilter");
    QTest::addColumn<bool>("ownHandler");
    QTest::addColumn<ClientAtExit>("atExit");

    QTest::newRow("the application's filter over ours, the client gone") << true << false << Goes;
    QTest::newRow("the application's filter over ours, the client there") << true << false << Stays;
    QTest::newRow("the application's filter over ours, the rules cleared")
            << true << false << ClearsItsRules;
    QTest::newRow("the application's filter and handler over ours, the client gone")
            << true << true << Goes;
    QTest::newRow("ours alone, the client gone") << false << false << Goes;
    QTest::newRow("ours alone, the client there") << false << false << Stays;
    QTest::newRow("the application's handler over ours, the client there")
            << false << true << Stays;
}

// However the application's filters and handlers lie over ours, and
// whether the client that gave the rules is still there or not, the
// application ends as it would without us: our teardown, which may run
// after Qt's logging is gone, must not reach into it.
void tst_ClientRules::exitsNormally()
{
    QFETCH(bool, ownFilter);
    QFETCH(bool, ownHandler);
    QFETCH(ClientAtExit, atExit);

    QVERIFY(host->run("make-category qt.test.exit"));
    QByteArray answer;
    QVERIFY2(request("qt.test.*=true", &answer), qPrintable(client->problem()));
    if (ownFilter)
        QVERIFY(host->run("own-filter"));
    if (ownHandler)
        QVERIFY(host->run("overlay chain"));
    QVERIFY(host->run("log-category qt.test.exit 0 before-the-end"));
    QVERIFY2(sync(), qPrintable(client->problem()));
    QVERIFY(clientReceived("before-the-end"));
    if (atExit == ClearsItsRules)
        QVERIFY2(request(QByteArray(), &answer), qPrintable(client->problem()));
    if (atExit == Goes)
        client.reset();
    if (atExit != Stays) {
        QByteArray enabled;
        QTRY_VERIFY_WITH_TIMEOUT(host->run("debug-enabled qt.test.exit")
                                         && host->waitForLine("DEBUG-ENABLED ", &enabled, 1000)
                                         && enabled == "0",
                                 5000);
    }
    QVERIFY(host->run("quit"));
    QVERIFY(host->waitForExit(10000));
    QCOMPARE(host->exitStatus(), QProcess::NormalExit);
    QVERIFY(host->waitForLine("ENDING"));
}

QTEST_GUILESS_MAIN(tst_ClientRules)
#include "tst_clientrules.moc"

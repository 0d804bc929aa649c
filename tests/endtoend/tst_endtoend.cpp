// SPDX-License-Identifier: BSD-3-Clause
#include "hostprocess.h"
#include "messagecollector.h"

#include <QtCore/qfileinfo.h>
#include <QtCore/qset.h>
#include <QtTest/QtTest>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The plugin loaded by Qt's real debug connector in a child process, seen
// from a client over TCP.
class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void loadsTheBuiltPlugin();
    void fieldsArriveAsLogged();
    void messagesFromThreads();
    void disablingStopsForwarding();
    void portStaysTheTestsOwn();

private:
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<MessageCollector> client;
};

namespace {
// Whether a socket that asks for no reuse of the address may bind the port:
// as the system sees a port when it chooses one for a bind of port 0 or for
// a connection, which it does not while anyone has it bound.
bool bindableElsewhere(quint16 port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = ::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(socket);
    return bound;
}
} // namespace

void tst_EndToEnd::init()
{
    host = std::make_unique<HostProcess>();
    const quint16 port = host->reservePort();
    host->start(port);

    client = std::make_unique<MessageCollector>();
    QVERIFY2(client->open(port), qPrintable(client->problem()));
    QVERIFY(client->connection().offeredServices().contains(QStringLiteral("DebugMessages")));
    QVERIFY(host->waitForLine("READY"));
}

void tst_EndToEnd::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning("test host's standard error:\n%s", host->standardError().constData());
    client.reset();
    host.reset();
}

void tst_EndToEnd::loadsTheBuiltPlugin()
{
    QByteArray path;
    QVERIFY(host->waitForLine("PLUGIN ", &path));
    QCOMPARE(QFileInfo(QString::fromLocal8Bit(path)).canonicalFilePath(),
             QFileInfo(QStringLiteral(PLUGIN_FILE)).canonicalFilePath());
    QCOMPARE(host->currentHandler(), QStringLiteral("other"));
}

void tst_EndToEnd::fieldsArriveAsLogged()
{
    QVERIFY(host->run("fields"));
    QVERIFY2(client->waitForMessages(4), qPrintable(client->problem()));
    const QVector<DebugMessage> &received = client->messages();
    QCOMPARE(received.size(), 4);

    struct Expected
    {
        int type;
        QByteArray file;
        int line;
        QByteArray function;
        QByteArray category;
        QByteArray text;
    };
    const Expected expected[] = {
        {QtWarningMsg, "host.cpp", 42, "void logFields()", "host.category", "hi"},
        {QtDebugMsg, QByteArray(), 0, QByteArray(), "default", "h\xc3\xa9llo \xe2\x98\xba"},
        {QtInfoMsg, "", -7, "", "", ""},
        {QtCriticalMsg, "x.cpp", 1, "f", "host.critical", "second\nline"},
    };
    const QVector<HandledMessage> handled = host->handled();
    QCOMPARE(handled.size(), 4);
    qint64 lastTimestamp = 0;
    for (int i = 0; i < 4; ++i) {
        const DebugMessage &packet = received.at(i);
        const Expected &want = expected[i];
        QCOMPARE(packet.type, want.type);
        QCOMPARE(packet.file, want.file);
        QCOMPARE(packet.file.isNull(), want.file.isNull());
        QCOMPARE(packet.line, want.line);
        QCOMPARE(packet.function, want.function);
        QCOMPARE(packet.function.isNull(), want.function.isNull());
        QCOMPARE(packet.category, want.category);
        QCOMPARE(packet.text, want.text);
        QVERIFY(!packet.text.isNull());
        QVERIFY(packet.timestamp >= lastTimestamp);
        lastTimestamp = packet.timestamp;

        // The application's own handler got the same message, unchanged.
        QCOMPARE(handled.at(i).type, want.type);
        QCOMPARE(handled.at(i).file, want.file);
        QCOMPARE(handled.at(i).line, want.line);
        QCOMPARE(handled.at(i).function, want.function);
        QCOMPARE(handled.at(i).category, want.category);
        QCOMPARE(handled.at(i).text, want.text);
    }
}

void tst_EndToEnd::messagesFromThreads()
{
    const int threads = 8;
    const int perThread = 500;
    QVERIFY(host->run("threads " + QByteArray::number(threads) + ' '
                      + QByteArray::number(perThread)));
    QVERIFY2(client->waitForMessages(threads * perThread), qPrintable(client->problem()));
    QCOMPARE(client->messages().size(), threads * perThread);

    QSet<QByteArray> expected;
    for (int t = 0; t < threads; ++t) {
        for (int m = 0; m < perThread; ++m)
            expected.insert("thread " + QByteArray::number(t) + " message "
                            + QByteArray::number(m));
    }
    QSet<QByteArray> forwarded;
    QVector<qint64> lastTimestampOf(threads, 0);
    for (const DebugMessage &message : client->messages()) {
        QVERIFY2(!forwarded.contains(message.text), message.text.constData());
        forwarded.insert(message.text);
        QCOMPARE(message.category, QByteArray("host.worker"));
        QCOMPARE(message.file, QByteArray("worker.cpp"));
        QCOMPARE(message.text, "thread " + QByteArray::number(message.line) + ' '
                 + message.text.mid(message.text.indexOf("message")));
        // One thread's messages keep their order and their clock.
        QVERIFY(message.timestamp >= lastTimestampOf[message.line]);
        lastTimestampOf[message.line] = message.timestamp;
    }
    QCOMPARE(forwarded, expected);

    QSet<QByteArray> handled;
    for (const HandledMessage &message : host->handled())
        handled.insert(message.text);
    QCOMPARE(host->handled().size(), threads * perThread);
    QCOMPARE(handled, expected);
}

void tst_EndToEnd::disablingStopsForwarding()
{
    QVERIFY(host->run("log before"));
    QVERIFY2(client->waitForMessages(1), qPrintable(client->problem()));

    client->connection().setServices({});
    QTRY_COMPARE_WITH_TIMEOUT(host->currentHandler(), QStringLiteral("host"), 3000);
    QVERIFY(host->run("log while-disabled"));

    // Enabled again, a later message comes through; the one logged while
    // disabled would have arrived before it.
    client->connection().setServices({QStringLiteral("DebugMessages")});
    QTRY_COMPARE_WITH_TIMEOUT(host->currentHandler(), QStringLiteral("other"), 3000);
    QVERIFY(host->run("log after"));
    QVERIFY2(client->waitForMessages(2), qPrintable(client->problem()));
    const QVector<DebugMessage> &received = client->messages();
    QCOMPARE(received.size(), 2);
    QCOMPARE(received.at(0).text, QByteArray("before"));
    QCOMPARE(received.at(1).text, QByteArray("after"));

    QByteArrayList handled;
    for (const HandledMessage &message : host->handled())
        handled << message.text;
    QCOMPARE(handled, QByteArrayList({"before", "while-disabled", "after"}));
}

// The port that a test chooses for its host is given to no other process
// from the choice until the host has gone, and the host listens on it all
// the same: a client of a test running beside this one, trying its own
// port, never reaches this host (and takes the history that this test's
// client came for, as a client that came first does).
void tst_EndToEnd::portStaysTheTestsOwn()
{
    HostProcess own;
    const quint16 port = own.reservePort();
    QVERIFY(port);
    // While the host starts, where a port that was only probed is free.
    QVERIFY(!bindableElsewhere(port));
    own.start(port, QStringLiteral("DebugMessages"), HostProcess::NotWaiting);
    QVERIFY(own.waitForLine("READY", nullptr, 30000));
    {
        MessageCollector reaching;
        QVERIFY2(reaching.open(port),
                 qPrintable(reaching.problem() + QLatin1Char('\n')
                            + QString::fromLocal8Bit(own.standardError())));
    }
    QVERIFY(own.run("quit"));
    QVERIFY(own.waitForExit());
    // Where a client of this test may still be trying it.
    QVERIFY(!bindableElsewhere(port));
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"

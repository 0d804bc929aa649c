// SPDX-License-Identifier: BSD-3-Clause
#include "hostprocess.h"

#include <debugconnection.h>
#include <debugmessage.h>

#include <QtCore/qfileinfo.h>
#include <QtCore/qset.h>
#include <QtTest/QtTest>

#include <memory>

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

private:
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<DebugConnection> client;
    QVector<DebugMessage> received;
    QStringList decodeErrors;
};

void tst_EndToEnd::init()
{
    received.clear();
    decodeErrors.clear();
    host = std::make_unique<HostProcess>();
    const quint16 port = HostProcess::freePort();
    host->start(port);

    client = std::make_unique<DebugConnection>(QStringList{QStringLiteral("DebugMessages")});
    connect(client.get(), &DebugConnection::serviceMessage, this,
            [this](const QString &service, const QByteArray &packet) {
                DebugMessage message;
                QString error;
                if (service != QLatin1String("DebugMessages"))
                    decodeErrors << QStringLiteral("message for ") + service;
                else if (decodeDebugMessage(packet, client->streamVersion(), &message, &error))
                    received.append(message);
                else
                    decodeErrors << error;
            });
    QSignalSpy opened(client.get(), &DebugConnection::opened);
    client->connectToHost(QStringLiteral("127.0.0.1"), port, 10000);
    QVERIFY2(opened.wait(15000), qPrintable(client->errorString()));
    QVERIFY(client->offeredServices().contains(QStringLiteral("DebugMessages")));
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
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 4, 10000);
    QCOMPARE(decodeErrors, QStringList());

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
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), threads * perThread, 20000);
    QCOMPARE(decodeErrors, QStringList());

    QSet<QByteArray> expected;
    for (int t = 0; t < threads; ++t) {
        for (int m = 0; m < perThread; ++m)
            expected.insert("thread " + QByteArray::number(t) + " message "
                            + QByteArray::number(m));
    }
    QSet<QByteArray> forwarded;
    QVector<qint64> lastTimestampOf(threads, 0);
    for (const DebugMessage &message : qAsConst(received)) {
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
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);

    client->setServices({});
    QTRY_COMPARE_WITH_TIMEOUT(host->currentHandler(), QStringLiteral("host"), 10000);
    QVERIFY(host->run("log while-disabled"));

    // Enabled again, a later message comes through; the one logged while
    // disabled would have arrived before it.
    client->setServices({QStringLiteral("DebugMessages")});
    QTRY_COMPARE_WITH_TIMEOUT(host->currentHandler(), QStringLiteral("other"), 10000);
    QVERIFY(host->run("log after"));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 10000);
    QCOMPARE(received.at(0).text, QByteArray("before"));
    QCOMPARE(received.at(1).text, QByteArray("after"));

    QByteArrayList handled;
    for (const HandledMessage &message : host->handled())
        handled << message.text;
    QCOMPARE(handled, QByteArrayList({"before", "while-disabled", "after"}));
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"

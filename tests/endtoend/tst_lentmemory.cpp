// SPDX-License-Identifier: BSD-3-Clause
#include "hostprocess.h"

#include <debugmessage.h>
#include <framereader.h>
#include <protocol.h>

#include <QtNetwork/qtcpsocket.h>
#include <QtTest/QtTest>

#include <memory>

Q_DECLARE_METATYPE(Protocol::Frames)

// Qt's server is handed arrays that share the plugin's queue, for as long as
// the emission runs: it must have copied them by the time the emission
// returns, through its real connection to a real client, in either of the
// client's modes and on every path a packet takes. Under AddressSanitizer
// the plugin poisons that memory as the emission returns, and any later
// read of it ends the host with a report; without it, the messages are
// checked whole, as memory written again would spoil them.
class tst_LentMemory : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void readOnlyWhileLent_data();
    void readOnlyWhileLent();

private:
    // What the client took from a frame of the service's.
    void take(const QList<QByteArray> &packets);

    std::unique_ptr<HostProcess> host;
    int streamVersion = 0;
    // Messages intact, the drops the notices counted, and anything else.
    int intact = 0;
    qint64 dropped = 0;
    QStringList wrong;
    QVector<int> nextOfThread;
};

void tst_LentMemory::cleanup()
{
    host.reset();
}

void tst_LentMemory::take(const QList<QByteArray> &packets)
{
    for (const QByteArray &packet : packets) {
        DebugMessage message;
        QString error;
        if (!decodeDebugMessage(packet, streamVersion, &message, &error)) {
            wrong += error;
            continue;
        }
        const QList<QByteArray> words = message.text.split(' ');
        bool whole = false;
        if (message.category == "debugmessages") {
            if (words.value(2) == "messages" && words.value(4) == "dropped:") {
                dropped += words.value(1).toLongLong();
                continue;
            }
        } else if (message.category == "host.worker") {
            // "thread T message M", T also the line, M in order.
            const int t = words.value(1).toInt();
            whole = t == message.line && t < nextOfThread.size()
                    && words.value(3).toInt() >= nextOfThread.at(t);
            if (whole)
                nextOfThread[t] = words.value(3).toInt() + 1;
        } else if (message.category == "host.burst") {
            // "burst M", M also the line, from two threads.
            whole = words.value(0) == "burst" && words.value(1).toInt() == message.line;
        } else if (message.category == "host.long") {
            whole = message.text == QByteArray(message.line, 'x');
        }
        if (whole)
            ++intact;
        else
            wrong += QString::fromUtf8(message.category + ": " + message.text.left(80));
    }
}

void tst_LentMemory::readOnlyWhileLent_data()
{
    QTest::addColumn<Protocol::Frames>("frames");
    QTest::addColumn<QByteArrayList>("commands");
    QTest::addColumn<int>("logged");

    // Eight threads outrun the server: its batches end in drop notices,
    // which join lent arrays in one list.
    QTest::newRow("8 threads, several messages a frame")
            << Protocol::SeveralMessagesAFrame << QByteArrayList{"threads 8 4000"} << 32000;
    QTest::newRow("8 threads, a message a frame")
            << Protocol::OneMessageAFrame << QByteArrayList{"threads 8 4000"} << 32000;
    // The connector's thread hands what others queued over from inside
    // its own log call.
    QTest::newRow("on the connector's thread, behind others")
            << Protocol::SeveralMessagesAFrame << QByteArrayList{"log-on-connector 2000 2000"}
            << 4000;
    // A batch larger than a frame goes in several emissions.
    QTest::newRow("longer than a frame, a message a frame")
            << Protocol::OneMessageAFrame << QByteArrayList{"long 200000", "threads 2 2000"}
            << 4001;
    QTest::newRow("longer than a frame, several messages a frame")
            << Protocol::SeveralMessagesAFrame << QByteArrayList{"threads 2 2000", "long 200000"}
            << 4001;
}

void tst_LentMemory::readOnlyWhileLent()
{
    QFETCH(Protocol::Frames, frames);
    QFETCH(QByteArrayList, commands);
    QFETCH(int, logged);

    host = std::make_unique<HostProcess>();
    const quint16 port = host->reservePort();
    host->startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages").arg(port),
                    {QStringLiteral("--count-only")});
    streamVersion = 0;
    intact = 0;
    dropped = 0;
    wrong.clear();
    nextOfThread = QVector<int>(8, 0);

    QTcpSocket socket;
    FrameReader reader;
    connect(&socket, &QTcpSocket::readyRead, this, [&] {
        reader.appendFrom(&socket);
        QByteArray payload;
        FrameReader::Result result;
        while ((result = reader.next(&payload)) == FrameReader::Frame) {
            const Protocol::Incoming incoming = Protocol::decode(
                    payload, streamVersion ? streamVersion : Protocol::helloStreamVersion);
            if (incoming.kind == Protocol::Incoming::Hello)
                streamVersion = incoming.hello.streamVersion;
            else if (incoming.kind == Protocol::Incoming::Service)
                take(incoming.messages);
            else if (incoming.kind == Protocol::Incoming::Malformed)
                wrong += incoming.error;
        }
        if (result == FrameReader::Error)
            wrong += reader.errorString();
    });
    // The host listens once it has started: tried until it does.
    QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                if (socket.state() == QAbstractSocket::UnconnectedState)
                    socket.connectToHost(QHostAddress::LocalHost, port);
                return socket.waitForConnected(200);
            }(),
            10000);
    socket.write(
            FrameReader::frame(Protocol::clientHello({QStringLiteral("DebugMessages")}, frames)));
    QVERIFY(host->waitForLine("READY"));
    for (const QByteArray &command : commands)
        QVERIFY2(host->run(command, 60000), command.constData());
    // What is queued goes at quit(), the last of it from there.
    QVERIFY(host->run("quit"));
    QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 20000);
    QVERIFY(host->waitForExit());

    const QByteArray standardError = host->standardError();
    QVERIFY2(!standardError.contains("AddressSanitizer"), standardError.constData());
    QCOMPARE(host->exitStatus(), QProcess::NormalExit);
    QCOMPARE(host->exitCode(), 0);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.mid(0, 5).join(QLatin1Char('\n'))));
    QVERIFY(intact > 0);
    QCOMPARE(intact + dropped, qint64(logged));
}

QTEST_GUILESS_MAIN(tst_LentMemory)
#include "tst_lentmemory.moc"

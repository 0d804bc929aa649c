// SPDX-License-Identifier: BSD-3-Clause
#include "fakeapplication.h"

#include <boundprocess.h>
#include <framereader.h>

#include <QtCore/qtimer.h>
#include <QtNetwork/qtcpsocket.h>
#include <QtTest/qtest.h>

#include <csignal>

// Serves prepared bytes to clients on a loopback port and runs programs to collect what they
// print. Each constructor writes its bytes as soon as a client connects, without reading what the
// client sends. The static functions build those bytes: messagePacket() makes a packet, service()
// puts packets into one frame, and hello() makes the greeting frame. The run functions return
// output, errors and status in a LogcatRun.
FakeApplication::FakeApplication(const QByteArray &sent, bool thenClose)
{
    server.listen(QHostAddress::LocalHost);
    connect(&server, &QTcpServer::newConnection, this, [this, sent, thenClose] {
        QTcpSocket *peer = server.nextPendingConnection();
        peer->write(sent);
        if (thenClose)
            peer->disconnectFromHost();
    });
}

FakeApplication::FakeApplication(const QByteArrayList &runs)
{
    server.listen(QHostAddress::LocalHost);
    // The lambda is mutable because served counts clients across calls. With two runs, the clients
    // get runs 0 and 1; then served reaches 2 and the server closes.
    connect(&server, &QTcpServer::newConnection, this, [this, runs, served = 0]() mutable {
        QTcpSocket *peer = server.nextPendingConnection();
        peer->write(runs.value(served));
        peer->disconnectFromHost();
        if (++served == runs.size())
            server.close();
    });
}

FakeApplication::FakeApplication(const QByteArray &sent, int delayMs, const QByteArray &later)
{
    server.listen(QHostAddress::LocalHost);
    connect(&server, &QTcpServer::newConnection, this, [this, sent, delayMs, later] {
        QTcpSocket *peer = server.nextPendingConnection();
        peer->write(sent);
        // With peer as its context, the timer does not fire once the socket is destroyed.
        QTimer::singleShot(delayMs, peer, [peer, later] {
            peer->write(later);
            peer->disconnectFromHost();
        });
    });
}

QByteArray FakeApplication::hello(const QStringList &services, qint32 version)
{
    QList<double> versions;
    for (int i = 0; i < services.size(); ++i)
        versions << 1.0;
    return FrameReader::frame(encode(QStringLiteral("QDeclarativeDebugClient"), qint32(0),
                                     qint32(1), services, versions, version));
}

QByteArray FakeApplication::service(const QByteArrayList &packets)
{
    // Each packet is encoded as a byte array, so its length precedes it and marks where the next
    // one starts.
    QByteArray payload = encode(QStringLiteral("DebugMessages"));
    for (const QByteArray &packet : packets)
        payload += encode(packet);
    return FrameReader::frame(payload);
}

QByteArray FakeApplication::messagePacket(qint32 type, const QByteArray &text,
                                          const QByteArray &file, qint32 line,
                                          const QByteArray &function, const QByteArray &category,
                                          qint64 timestamp, const QByteArray &tag)
{
    // The tag goes first on the wire; it is the last parameter only because it has a default.
    return encode(tag, type, text, file, line, function, category, timestamp);
}

QByteArray FakeApplication::historyNotice(qint64 messages, qint64 overwritten)
{
    return messagePacket(QtInfoMsg,
                         "DebugMessages: the " + QByteArray::number(messages)
                                 + " messages above were logged before this client connected; "
                                 + QByteArray::number(overwritten) + " older ones were overwritten",
                         "", 0, "", "debugmessages", 0);
}

LogcatRun runLogcat(const QStringList &arguments, int timeoutMs)
{
    return runProgram(QStringLiteral(LOGCAT), arguments, timeoutMs);
}

LogcatRun followLogcat(const QStringList &arguments, const QByteArray &until)
{
    LogcatRun run;
    BoundProcess tool;
    tool.start(QStringLiteral(LOGCAT), QStringList{QStringLiteral("--follow")} + arguments);
    if (!tool.waitForStarted())
        return run;
    // Output accumulates across polls, so until is found even if it arrives in two pieces.
    run.timedOut = !QTest::qWaitFor([&] {
        return (run.output += tool.readAllStandardOutput()).contains(until)
                || tool.state() == QProcess::NotRunning;
    }, 10000);
    // Noted before the signal, so that a tool that ended by itself keeps status -1.
    const bool ranOn = tool.state() == QProcess::Running;
    ::kill(pid_t(tool.processId()), SIGINT);
    if (!tool.waitForFinished(10000))
        tool.kill();
    run.output += tool.readAllStandardOutput();
    run.errors = tool.readAllStandardError();
    if (ranOn && tool.exitStatus() == QProcess::NormalExit)
        run.status = tool.exitCode();
    return run;
}

LogcatRun runProgram(const QString &program, const QStringList &arguments, int timeoutMs)
{
    LogcatRun run;
    BoundProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForStarted())
        return run;
    // Waiting this way keeps the event loop running, which a FakeApplication in the same thread
    // needs to accept and answer; waitForFinished() would block it.
    if (!QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, timeoutMs)) {
        run.timedOut = true;
        tool.kill();
        // Once the killed process is gone, it counts as crashed, so status stays -1 while its
        // output is still collected.
        tool.waitForFinished();
    }
    run.output = tool.readAllStandardOutput();
    run.errors = tool.readAllStandardError();
    if (tool.exitStatus() == QProcess::NormalExit)
        run.status = tool.exitCode();
    return run;
}

// SPDX-License-Identifier: BSD-3-Clause
// Messages per second that `qtlogcat --json` writes to a file, none lost:
// from a peer that replays prepared frames as fast as the socket takes them
// (qtlogcat's own ceiling), and from the test host logging on 8 threads
// through Qt's real connector.
#include <hostprocess.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qdatastream.h>
#include <QtCore/qelapsedtimer.h>
#include <framereader.h>

#include <QtCore/qfile.h>
#include <QtCore/qtemporarydir.h>
#include <QtNetwork/qtcpserver.h>
#include <QtNetwork/qtcpsocket.h>

#include <cstdio>

namespace {
constexpr int streamVersion = QDataStream::Qt_5_15;

// The hello of a server that offers DebugMessages, and frames of messages
// as Qt's server writes them for a client that takes several per frame.
QByteArray replay(int messages)
{
    QByteArray hello;
    {
        QDataStream out(&hello, QIODevice::WriteOnly);
        out.setVersion(streamVersion);
        out << QStringLiteral("QDeclarativeDebugClient") << qint32(0) << qint32(1)
            << QStringList{QStringLiteral("DebugMessages")} << QList<double>{2.0}
            << qint32(streamVersion);
    }
    QByteArray bytes = FrameReader::frame(hello);
    QByteArray batch;
    QDataStream out(&batch, QIODevice::WriteOnly);
    out.setVersion(streamVersion);
    out << QStringLiteral("DebugMessages");
    const int emptyBatch = batch.size();
    for (int m = 0; m < messages; ++m) {
        QByteArray packet;
        QDataStream fields(&packet, QIODevice::WriteOnly);
        fields.setVersion(streamVersion);
        fields << QByteArray("MESSAGE") << qint32(QtWarningMsg)
               << ("Frame " + QByteArray::number(m) + " rendered in 16.7 ms, 3 draws skipped")
               << QByteArray("/home/dev/app/src/renderer/scenegraph.cpp") << qint32(214)
               << QByteArray("void SceneGraph::render(const Frame &)")
               << QByteArray("app.renderer") << qint64(m) * 1000;
        out << packet;
        if (batch.size() > 64 * 1024 || m == messages - 1) {
            bytes += FrameReader::frame(batch);
            batch.truncate(emptyBatch);
            out.device()->seek(emptyBatch);
        }
    }
    return bytes;
}

int countLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return int(file.readAll().count('\n'));
}

// Starts qtlogcat --json into a file; the caller feeds it.
bool startLogcat(QProcess *logcat, const QString &output, quint16 port)
{
    logcat->setStandardOutputFile(output);
    logcat->start(QStringLiteral(LOGCAT),
                  {QStringLiteral("--json"), QStringLiteral("--wait"), QStringLiteral("10"),
                   QString::number(port)});
    return logcat->waitForStarted();
}

bool fromReplay(int messages, const QString &output)
{
    const QByteArray bytes = replay(messages);
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    QElapsedTimer clock;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        clock.start();
        peer->write(bytes);
        QObject::connect(peer, &QTcpSocket::bytesWritten, [peer] {
            if (peer->bytesToWrite() == 0)
                peer->disconnectFromHost();
        });
    });
    QProcess logcat;
    if (!startLogcat(&logcat, output, server.serverPort()))
        return false;
    while (logcat.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const qint64 elapsed = clock.nsecsElapsed();
    const int lines = countLines(output);
    std::printf("replayed frames: %d messages written in %.0f ms, %.0f messages/s; %s\n",
                messages, elapsed / 1e6, lines / (elapsed / 1e9),
                lines == messages ? "none lost" : "MESSAGES LOST");
    return lines == messages && logcat.exitCode() == 0;
}

bool fromTestHost(int messages, const QString &output)
{
    const int threads = 8;
    const quint16 port = HostProcess::freePort();
    HostProcess host;
    host.startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages").arg(port),
                   {QStringLiteral("--count-only")});
    QProcess logcat;
    if (!startLogcat(&logcat, output, port) || !host.waitForLine("READY"))
        return false;
    QElapsedTimer clock;
    clock.start();
    host.run("threads " + QByteArray::number(threads) + ' ' + QByteArray::number(messages / threads),
             120000);
    host.run("quit");
    while (logcat.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const qint64 elapsed = clock.nsecsElapsed();
    const int lines = countLines(output);
    std::printf("the test host, %d threads: %d messages written in %.0f ms, %.0f messages/s; "
                "%s\n", threads, messages, elapsed / 1e6, lines / (elapsed / 1e9),
                lines == messages ? "none lost" : "MESSAGES LOST OR DROPPED");
    return lines == messages;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int messages = argc > 1 ? QByteArray(argv[1]).toInt() : 1000000;
    QTemporaryDir directory;
    const QString output = directory.filePath(QStringLiteral("log.jsonl"));
    bool ok = fromReplay(messages, output);
    ok = fromTestHost(messages / 2, output) && ok;
    return ok ? 0 : 1;
}

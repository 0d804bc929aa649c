// SPDX-License-Identifier: BSD-3-Clause
// What an application holds for a client that reads slowly or not at all:
// threads log qWarning flat out (a handler that does nothing) for some
// seconds, then the application calls quit(). Reported: its peak resident
// memory, how long it took to end after quit(), what reached the client,
// shown or counted in a drop notice, and the time the threads spent in
// calls of 50 ms or more, all together, and the longest call:
// with QT_DEBUGMESSAGES_OVERFLOW=wait in the environment, how long they
// waited for room.
//
// Clients: "stalled" says hello and then reads nothing for a while before
// it drains the socket; "qtlogcat" is `qtlogcat --color=never PORT` with its
// output read as fast as it comes.
//
//   bench_backlog [stalled|qtlogcat] [threads] [seconds] [stall seconds]
#include "benchapplication.h"
#include "forwardingenabled.h"
#include "residentmemory.h"
#include "timedlogging.h"

#include <debugmessage.h>
#include <framereader.h>
#include <protocol.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qprocess.h>
#include <QtCore/qthread.h>
#include <QtCore/qtimer.h>
#include <QtNetwork/qtcpsocket.h>
#include <qmldebuggingenabler.h>
#include <QtQml/qqmlengine.h>

#include <cstdio>
#include <cstdlib>

namespace {
// Runs after the connector's statics are gone: it was registered first.
void reportPeakAtExit()
{
    std::printf("PEAK %lld\n", residentKiB("VmHWM:"));
    std::fflush(stdout);
}

int runApplication(int argc, char *argv[])
{
    std::atexit(reportPeakAtExit);
    QmlDebuggingEnabler enabler;
    QCoreApplication app(argc, argv);
    const int threads = app.arguments().value(3).toInt();
    const int seconds = app.arguments().value(4).toInt();
    qInstallMessageHandler(doNothing);
    QQmlEngine engine; // blocks until the client's hello
    if (!waitUntilForwarding(doNothing))
        return 1;
    std::printf("IDLE %lld\n", residentKiB("VmHWM:"));
    std::fflush(stdout);

    // A call of 50 ms or more waited: a thread that the system did not run
    // for a while, on a machine with more threads than cores, misses a few
    // milliseconds, not that many.
    constexpr qint64 waitNs = 50000000;
    constexpr qint64 msNs = 1000000;
    std::atomic<qint64> waitedNs{0};
    std::atomic<qint64> longestNs{0};
    const qint64 logged = logWhile(
            threads, [seconds] { QThread::sleep(ulong(seconds)); }, [&](int) {
                const qint64 start = monotonicNanoseconds();
                logOne();
                const qint64 took = monotonicNanoseconds() - start;
                if (Q_UNLIKELY(took >= waitNs)) {
                    waitedNs += took;
                    qint64 longest = longestNs.load();
                    while (took > longest && !longestNs.compare_exchange_weak(longest, took)) {
                    }
                }
            });
    std::printf("WAITED %lld %lld\n", waitedNs.load() / msNs, longestNs.load() / msNs);
    std::printf("LOGGED %lld\nQUIT\n", logged);
    std::fflush(stdout);
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return app.exec();
}

// Counts what arrives: messages, and those a notice says were dropped.
struct Tally
{
    qint64 shown = 0;
    qint64 dropped = 0;

    void add(const QByteArray &text, bool notice)
    {
        if (notice)
            dropped += text.split(' ').value(1).toLongLong();
        else
            ++shown;
    }
};

// Says hello, reads nothing until told to, then everything.
class StalledClient : public QObject
{
public:
    StalledClient(quint16 port, Tally *tally) : tally(tally)
    {
        QObject::connect(&socket, &QTcpSocket::connected, this, [this] {
            socket.write(FrameReader::frame(Protocol::clientHello({QStringLiteral("DebugMessages")})));
        });
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        // Reads nothing past Qt's own small buffer until resumed.
        socket.setReadBufferSize(1);
    }

    void resume()
    {
        socket.setReadBufferSize(0);
        QObject::connect(&socket, &QTcpSocket::readyRead, this, [this] { read(); });
        read();
    }

private:
    void read()
    {
        reader.append(socket.readAll());
        QByteArray payload;
        while (reader.next(&payload) == FrameReader::Frame) {
            const Protocol::Incoming incoming = Protocol::decode(payload, version ? version : Protocol::helloStreamVersion);
            if (incoming.kind == Protocol::Incoming::Hello)
                version = incoming.hello.streamVersion;
            for (const QByteArray &packet : incoming.messages) {
                DebugMessage message;
                QString error;
                if (decodeDebugMessage(packet, version, &message, &error))
                    tally->add(message.text, message.category == "debugmessages");
            }
        }
    }

    QTcpSocket socket;
    FrameReader reader;
    int version = 0;
    Tally *tally;
};

int runDriver(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString client = app.arguments().value(1, QStringLiteral("stalled"));
    const int threads = app.arguments().value(2, QStringLiteral("4")).toInt();
    const int seconds = app.arguments().value(3, QStringLiteral("5")).toInt();
    const int stallSeconds = app.arguments().value(4, QStringLiteral("8")).toInt();

    const quint16 port = freeLoopbackPort();
    QProcess application;
    application.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    application.setProcessEnvironment(applicationEnvironment());
    qint64 logged = -1;
    qint64 idle = -1;
    qint64 peak = -1;
    QByteArrayList waited{"?", "?"};
    QElapsedTimer sinceStart;
    QElapsedTimer sinceLogging;
    QElapsedTimer sinceQuit;
    qint64 endedAfterQuit = -1;
    Tally tally;
    // What the client took while the threads logged: its own pace, beside
    // everything the application buffered for it.
    qint64 shownWhileLogging = 0;
    qint64 loggingMs = 0;
    QObject::connect(&application, &QProcess::readyReadStandardOutput, [&] {
        while (application.canReadLine()) {
            const QByteArray line = application.readLine().trimmed();
            if (line.startsWith("LOGGED "))
                logged = line.mid(7).toLongLong();
            else if (line.startsWith("WAITED "))
                waited = line.mid(7).split(' ');
            else if (line.startsWith("IDLE ")) {
                // Nothing is logged before this.
                idle = line.mid(5).toLongLong();
                sinceLogging.start();
            } else if (line.startsWith("PEAK ")) {
                peak = line.mid(5).toLongLong();
            } else if (line == "QUIT") {
                sinceQuit.start();
                loggingMs = sinceLogging.elapsed();
                shownWhileLogging = tally.shown;
            }
        }
    });
    QObject::connect(&application, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     [&] { endedAfterQuit = sinceQuit.isValid() ? sinceQuit.elapsed() : -1; });
    application.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--application"), QString::number(port),
                       QString::number(threads), QString::number(seconds),
                       QStringLiteral("-qmljsdebugger=port:%1,host:127.0.0.1,block,"
                                      "services:DebugMessages").arg(port)});
    sinceStart.start();

    std::unique_ptr<StalledClient> stalled;
    QProcess logcat;
    QByteArray partialLine;
    // Once the application listens.
    QThread::msleep(300);
    if (client == QLatin1String("stalled")) {
        stalled = std::make_unique<StalledClient>(port, &tally);
        QTimer::singleShot(stallSeconds * 1000, [&] { stalled->resume(); });
    } else {
        QObject::connect(&logcat, &QProcess::readyReadStandardOutput, [&] {
            partialLine += logcat.readAllStandardOutput();
            int start = 0;
            int end;
            while ((end = partialLine.indexOf('\n', start)) >= 0) {
                const QByteArray line = partialLine.mid(start, end - start);
                const int text = line.indexOf("DebugMessages: ");
                tally.add(text >= 0 ? line.mid(text) : QByteArray(), text >= 0);
                start = end + 1;
            }
            partialLine.remove(0, start);
        });
        logcat.start(QStringLiteral(LOGCAT), {QStringLiteral("--color=never"), QString::number(port)});
    }

    while ((application.state() != QProcess::NotRunning || tally.shown + tally.dropped < logged)
           && sinceStart.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (logcat.state() != QProcess::NotRunning)
        logcat.waitForFinished(5000);
    std::printf("%-8s threads %d: logged %lld, shown %lld, dropped %lld (%s), idle %.0f MB, "
                "peak %.0f MB, ended %lld ms after quit(), %.0f messages/s shown while "
                "logging; calls of 50 ms or more took %s ms in all, the longest %s ms\n",
                qPrintable(client), threads, logged, tally.shown, tally.dropped,
                tally.shown + tally.dropped == logged ? "all accounted for" : "NOT all accounted for",
                idle / 1024.0, peak / 1024.0, endedAfterQuit,
                loggingMs > 0 ? 1000.0 * shownWhileLogging / loggingMs : 0.0,
                waited.value(0).constData(), waited.value(1).constData());
    return tally.shown + tally.dropped == logged ? 0 : 1;
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc > 2 && qstrcmp(argv[1], "--application") == 0)
        return runApplication(argc, argv);
    return runDriver(argc, argv);
}

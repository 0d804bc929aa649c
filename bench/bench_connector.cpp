// SPDX-License-Identifier: BSD-3-Clause
// What one enabled qWarning costs an application whose connector is Qt's
// real one, with a client draining the socket, beside the same call with
// Qt's default handler writing to /dev/null, from 1, 2, 4 and 8 threads.
//
// Before those, it logs lone messages with the connector idle in between,
// and the client measures how long each took to reach it.
//
// Run without arguments, it is the client: it starts itself as the
// application (--application PORT), reads everything that arrives and
// prints the application's figures with what the client received.
#include "benchapplication.h"
#include "forwardingenabled.h"
#include "stderrtodevnull.h"
#include "timedlogging.h"

#include <debugconnection.h>
#include <debugmessage.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qprocess.h>
#include <QtCore/qthread.h>
#include <qmldebuggingenabler.h>
#include <QtQml/qqmlengine.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
// Each figure is the best of this many rounds, the forwarding and the
// default handler alternating: this virtual machine slows a thread down by
// half for a while at random, and a round caught in that would decide the
// ratio on its own.
constexpr int roundsPerFigure = 3;
constexpr int loneMessages = 500;
const char latencyCategory[] = "bench.latency";

qint64 timeQtDefault(int threads, int perThread)
{
    const QtMessageHandler forwarding = qInstallMessageHandler(nullptr);
    qint64 elapsed;
    {
        const StderrToDevNull quiet;
        elapsed = timeLogging(threads, perThread);
    }
    qInstallMessageHandler(forwarding);
    return elapsed;
}

// Each message carries the moment it was logged; between two, the
// connector's thread has long gone idle.
void logLoneMessages()
{
    for (int m = 0; m < loneMessages; ++m) {
        QThread::msleep(3);
        QMessageLogger(nullptr, 0, nullptr, latencyCategory).warning("%lld", monotonicNanoseconds());
    }
}

int runApplication(int argc, char *argv[])
{
    QmlDebuggingEnabler enabler;
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(doNothing);
    // Blocks until the client has said hello.
    QQmlEngine engine;
    if (!waitUntilForwarding(doNothing))
        return 1;

    const int perThread = app.arguments().value(3, QStringLiteral("200000")).toInt();
    logLoneMessages();
    qint64 logged = 0;
    std::printf("%7s %14s %14s %8s %16s %16s %8s   %s\n", "threads", "forward ns", "default ns",
                "ratio", "forward msg/s", "default msg/s", "scaling", "each round: forward/default ns");
    double oneThreadRate = 0;
    for (const int threads : threadCounts) {
        PairedRounds best;
        for (int round = 0; round < roundsPerFigure; ++round) {
            const qint64 roundForward = timeLogging(threads, perThread);
            logged += qint64(threads) * perThread;
            // Lets the connector's thread drain before the default handler.
            QThread::msleep(300);
            const qint64 roundDefault = timeQtDefault(threads, perThread);
            best.add(roundForward, roundDefault, perThread);
        }
        const qint64 forward = best.first;
        const qint64 qtDefault = best.second;
        const double forwardRate = 1e9 * threads * perThread / double(forward);
        const double defaultRate = 1e9 * threads * perThread / double(qtDefault);
        if (threads == 1)
            oneThreadRate = forwardRate;
        std::printf("%7d %14.0f %14.0f %8.2f %16.0f %16.0f %8.2f  %s\n", threads,
                    double(forward) / perThread, double(qtDefault) / perThread,
                    double(forward) / double(qtDefault), forwardRate, defaultRate,
                    forwardRate / oneThreadRate, best.rounds.c_str());
        std::fflush(stdout);
    }
    std::printf("LOGGED %lld\n", logged);
    std::fflush(stdout);
    return 0;
}

int runClient(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 port = freeLoopbackPort();
    QProcess application;
    application.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = applicationEnvironment();
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    application.setProcessEnvironment(environment);
    QStringList arguments{QStringLiteral("--application"), QString::number(port),
                          QStringLiteral("-qmljsdebugger=port:%1,host:127.0.0.1,block,"
                                         "services:DebugMessages").arg(port)};
    if (argc > 1)
        arguments.insert(2, QString::fromLocal8Bit(argv[1]));
    else
        arguments.insert(2, QStringLiteral("200000"));

    qint64 received = 0;
    qint64 dropped = 0;
    qint64 logged = -1;
    std::vector<qint64> latencies;
    DebugConnection client({QStringLiteral("DebugMessages")});
    QObject::connect(&client, &DebugConnection::serviceMessage,
                     [&](const QString &, const QByteArray &packet) {
        DebugMessage message;
        QString error;
        if (!decodeDebugMessage(packet, client.streamVersion(), &message, &error))
            return;
        if (message.category == latencyCategory)
            latencies.push_back(monotonicNanoseconds() - message.text.toLongLong());
        else if (message.category == "debugmessages")
            dropped += message.text.split(' ').value(1).toLongLong();
        else
            ++received;
    });
    QObject::connect(&application, &QProcess::readyReadStandardOutput, [&] {
        while (application.canReadLine()) {
            const QByteArray line = application.readLine();
            if (line.startsWith("LOGGED "))
                logged = line.mid(7).trimmed().toLongLong();
            else
                std::fputs(line.constData(), stdout);
        }
        std::fflush(stdout);
    });
    application.start(QCoreApplication::applicationFilePath(), arguments);
    client.connectToHost(QStringLiteral("127.0.0.1"), port, 10000);
    QElapsedTimer clock;
    clock.start();
    while ((application.state() != QProcess::NotRunning || received + dropped < logged)
           && clock.elapsed() < 240000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("the client received %lld of %lld messages; the application reported %lld "
                "dropped\n", received, logged, dropped);
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](int p) {
        return latencies.empty() ? 0.0 : latencies[latencies.size() * size_t(p) / 100] / 1e3;
    };
    std::printf("a lone message reached the client after %.0f us (p50), %.0f us (p99), %.0f us "
                "at the most; %zu of %d arrived\n", percentile(50), percentile(99),
                latencies.empty() ? 0.0 : latencies.back() / 1e3, latencies.size(), loneMessages);
    return received + dropped == logged && int(latencies.size()) == loneMessages ? 0 : 1;
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc > 2 && qstrcmp(argv[1], "--application") == 0)
        return runApplication(argc, argv);
    return runClient(argc, argv);
}

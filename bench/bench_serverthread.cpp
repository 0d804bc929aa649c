// SPDX-License-Identifier: BSD-3-Clause
// What Qt's server thread does for each message of an 8-thread flood that
// reaches the project's client through Qt's real connector: the heap
// allocations made on that thread, by the plugin and by Qt's server
// together, per message the client received, and the rate at which they
// arrived. The thread is named as Qt names it, so that a profile
// (perf record -e cpu-clock) can be read for it alone.
//
// Run without arguments, it is the client: it starts itself as the
// application (--application PORT) and prints what both sides counted.
#include "benchapplication.h"
#include "countingallocator.h"
#include "forwardingenabled.h"
#include "timedlogging.h"

#include <debugconnection.h>
#include <debugmessage.h>

#include <private/qqmldebugconnector_p.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qprocess.h>
#include <QtCore/qthread.h>
#include <qmldebuggingenabler.h>
#include <QtQml/qqmlengine.h>

#include <cstdio>

namespace {
constexpr int threads = 8;
// Time for the connector's thread to send what is queued once the logging
// has ended: the queue holds 16 MiB, which it sends in well under this.
constexpr int drainMs = 3000;

// On the connector's thread, where Qt's server runs.
std::uint64_t onConnectorThread(bool counting)
{
    std::uint64_t allocations = 0;
    QMetaObject::invokeMethod(
            QQmlDebugConnector::instance(),
            [&] {
                CountingAllocator::setCounting(counting);
                allocations = CountingAllocator::allocations();
            },
            Qt::BlockingQueuedConnection);
    return allocations;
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
    const std::uint64_t before = onConnectorThread(true);
    const qint64 elapsed = timeLogging(threads, perThread);
    QThread::msleep(drainMs);
    const std::uint64_t allocations = onConnectorThread(false) - before;
    std::printf("%d threads logged %d messages in %.0f ms\n", threads, threads * perThread,
                elapsed / 1e6);
    std::printf("LOGGED %lld ALLOCATIONS %llu\n", qint64(threads) * perThread,
                static_cast<unsigned long long>(allocations));
    std::fflush(stdout);
    return 0;
}

int runClient(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 port = freeLoopbackPort();
    QProcess application;
    application.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    application.setProcessEnvironment(applicationEnvironment());
    const QStringList arguments{
            QStringLiteral("--application"), QString::number(port),
            QString::fromLocal8Bit(argc > 1 ? argv[1] : "200000"),
            QStringLiteral("-qmljsdebugger=port:%1,host:127.0.0.1,block,services:DebugMessages")
                    .arg(port)};

    qint64 received = 0;
    qint64 dropped = 0;
    qint64 logged = -1;
    qint64 allocations = -1;
    QElapsedTimer clock;
    qint64 first = -1;
    qint64 last = 0;
    DebugConnection client({QStringLiteral("DebugMessages")});
    QObject::connect(&client, &DebugConnection::serviceMessage,
                     [&](const QString &, const QByteArray &packet) {
        DebugMessage message;
        QString error;
        if (!decodeDebugMessage(packet, client.streamVersion(), &message, &error))
            return;
        if (message.category == "debugmessages") {
            dropped += message.text.split(' ').value(1).toLongLong();
            return;
        }
        if (first < 0)
            first = clock.nsecsElapsed();
        last = clock.nsecsElapsed();
        ++received;
    });
    QObject::connect(&application, &QProcess::readyReadStandardOutput, [&] {
        while (application.canReadLine()) {
            const QList<QByteArray> words = application.readLine().trimmed().split(' ');
            if (words.value(0) == "LOGGED") {
                logged = words.value(1).toLongLong();
                allocations = words.value(3).toLongLong();
            } else {
                std::printf("%s\n", words.join(' ').constData());
            }
        }
    });
    clock.start();
    application.start(QCoreApplication::applicationFilePath(), arguments);
    client.connectToHost(QStringLiteral("127.0.0.1"), port, 10000);
    while ((application.state() != QProcess::NotRunning || received + dropped < logged)
           && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const double seconds = (last - first) / 1e9;
    std::printf("the client received %lld of %lld messages (%.0f a second), the notices "
                "counted %lld dropped\n",
                received, logged, seconds > 0 ? received / seconds : 0.0, dropped);
    std::printf("allocations on the connector's thread: %lld, %.3f per message received\n",
                allocations, received > 0 ? double(allocations) / double(received) : 0.0);
    return received > 0 && received + dropped == logged ? 0 : 1;
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc > 2 && qstrcmp(argv[1], "--application") == 0)
        return runApplication(argc, argv);
    return runClient(argc, argv);
}

// SPDX-License-Identifier: BSD-3-Clause
// What keeping a history costs an application whose connector is Qt's real
// one and which starts without waiting for a client (no `block`):
//
//   bench_history calls [calls per thread and round] [history]
//     one qWarning with no client beside the same call with a client
//     enabled and draining the socket, from 1, 2, 4 and 8 threads, the two
//     alternating, a new client for each round with one; then a round more
//     with no client, each call timed, for the longest of them; and the
//     share of the calls with a client that its drop notices counted;
//   bench_history memory [threads] [seconds] [history]
//     the application's resident memory idle, and after its threads have
//     logged flat out for the seconds with no client, with the history and
//     then without the variable;
//   bench_history attach [threads] [history]
//     clients that attach, one after another, while the threads log flat
//     out: from a client's connection to the history's notice, and the
//     slowest call of the logging threads before, meanwhile and after.
//
// The history is a value for QT_DEBUGMESSAGES_HISTORY (4M if not given),
// or "none" for an application without the variable. The application's
// own handler does nothing, so that its cost is in no figure.
#include "benchapplication.h"
#include "forwardingenabled.h"
#include "residentmemory.h"
#include "timedlogging.h"

#include <debugconnection.h>
#include <debugmessage.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qprocess.h>
#include <QtCore/qthread.h>
#include <QtCore/qtimer.h>
#include <qmldebuggingenabler.h>
#include <QtQml/qqmlengine.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {
const char historyVariable[] = "QT_DEBUGMESSAGES_HISTORY";
// As in bench_connector: this virtual machine slows a thread down by half
// for a while at random, so a figure is the best of its rounds.
constexpr int roundsPerFigure = 3;
constexpr int attachRounds = 5;
// A call slower than this is kept with its moment, for the windows that
// the client names once it is done.
constexpr qint64 slowCallNs = 20000;
const char historyNotice[] = "DebugMessages: the ";

// The application's side of the conversation: lines on standard output,
// the client's answers on standard input.
void tell(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

QByteArray awaitLine()
{
    char line[8192];
    return std::fgets(line, sizeof line, stdin) ? QByteArray(line).trimmed() : QByteArray();
}

struct LongestCall
{
    qint64 nanoseconds = 0;
    int overOneMs = 0;
};

// perThread calls from each of the threads, started together and each
// timed: the longest of them, and how many took 1 ms or more. A call that
// waited for room, or for a lock that the hand-over thread holds, shows
// here; the timing itself would be in every figure of the others.
LongestCall timeEachCall(int threads, int perThread)
{
    std::vector<LongestCall> each(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            LongestCall &mine = each[size_t(t)];
            ++ready;
            while (!go)
                std::this_thread::yield();
            for (int m = 0; m < perThread; ++m) {
                const qint64 start = monotonicNanoseconds();
                logOne();
                const qint64 took = monotonicNanoseconds() - start;
                mine.nanoseconds = std::max(mine.nanoseconds, took);
                mine.overOneMs += took >= 1000000 ? 1 : 0;
            }
        });
    }
    while (ready < threads)
        std::this_thread::yield();
    go = true;
    LongestCall longest;
    for (int t = 0; t < threads; ++t) {
        workers[size_t(t)].join();
        longest.nanoseconds = std::max(longest.nanoseconds, each[size_t(t)].nanoseconds);
        longest.overOneMs += each[size_t(t)].overOneMs;
    }
    return longest;
}

int applicationCalls(const QStringList &arguments, bool keepsHistory)
{
    const int perThread = arguments.value(0).toInt();
    std::printf("%7s %14s %14s %8s %16s %16s %11s %8s   %s\n", "threads", "no client ns",
                "client ns", "ratio", "no client msg/s", "client msg/s", "longest us", ">= 1 ms",
                "each round: no client/client ns");
    for (const int threads : threadCounts) {
        PairedRounds best;
        for (int round = 0; round < roundsPerFigure; ++round) {
            const qint64 roundAlone = timeLogging(threads, perThread);
            tell("ATTACH");
            if (awaitLine() != "ENABLED")
                return 1;
            // Without a history the handler comes only with the client.
            if (!keepsHistory && !waitUntilForwarding(doNothing))
                return 1;
            const qint64 roundEnabled = timeLogging(threads, perThread);
            tell("DETACH");
            if (awaitLine() != "GONE")
                return 1;
            best.add(roundAlone, roundEnabled, perThread);
        }
        const qint64 alone = best.first;
        const qint64 enabled = best.second;
        const LongestCall longest = timeEachCall(threads, perThread);
        std::printf("%7d %14.0f %14.0f %8.2f %16.0f %16.0f %11.1f %8d  %s\n", threads,
                    double(alone) / perThread, double(enabled) / perThread,
                    double(alone) / double(enabled), 1e9 * threads * perThread / double(alone),
                    1e9 * threads * perThread / double(enabled), longest.nanoseconds / 1e3,
                    longest.overOneMs, best.rounds.c_str());
        std::fflush(stdout);
    }
    tell("END");
    return 0;
}

int applicationMemory(const QStringList &arguments)
{
    const int threads = arguments.value(0).toInt();
    const int seconds = arguments.value(1).toInt();
    // Whatever the connector's thread does as it starts is done by then.
    QThread::msleep(500);
    std::printf("IDLE %lld %lld\n", residentKiB("VmRSS:"), residentKiB("VmHWM:"));
    std::fflush(stdout);
    const qint64 logged = logWhile(
            threads, [seconds] { QThread::sleep(ulong(seconds)); }, [](int) { logOne(); });
    std::printf("FLOODED %lld %lld %lld\n", residentKiB("VmRSS:"), residentKiB("VmHWM:"), logged);
    std::fflush(stdout);
    return 0;
}

struct SlowCall
{
    qint64 start;
    qint64 nanoseconds;
};

// The slowest call that started in [from, to), and how many took 1 ms or more.
void reportWindow(const char *name, const std::vector<std::vector<SlowCall>> &slow, qint64 from,
                  qint64 to)
{
    qint64 slowest = 0;
    int overOneMs = 0;
    for (const std::vector<SlowCall> &calls : slow) {
        for (const SlowCall &call : calls) {
            if (call.start < from || call.start >= to)
                continue;
            slowest = std::max(slowest, call.nanoseconds);
            overOneMs += call.nanoseconds >= 1000000 ? 1 : 0;
        }
    }
    std::printf(" %s %.0f us (%d >= 1 ms)", name, slowest / 1e3, overOneMs);
}

int applicationAttach(const QStringList &arguments)
{
    const int threads = arguments.value(0).toInt();
    std::vector<std::vector<SlowCall>> slow(static_cast<std::size_t>(threads));
    for (std::vector<SlowCall> &calls : slow)
        calls.reserve(1 << 16);
    QList<QByteArray> moments;
    const qint64 logged = logWhile(
            threads,
            [&moments] {
                // Fills the history many times over first.
                QThread::msleep(1000);
                tell("FULL");
                moments = awaitLine().split(' ');
            },
            [&slow](int thread) {
                const qint64 start = monotonicNanoseconds();
                logOne();
                const qint64 took = monotonicNanoseconds() - start;
                if (took >= slowCallNs)
                    slow[size_t(thread)].push_back({start, took});
            });
    std::printf("the application logged %lld messages from %d threads\n", logged, threads);
    // Each attach: the connection, the notice, the client's close, and the
    // next connection or the end.
    for (int at = 1; at + 3 < moments.size(); at += 3) {
        const qint64 connected = moments.at(at).toLongLong();
        const qint64 noticed = moments.at(at + 1).toLongLong();
        const qint64 closed = moments.at(at + 2).toLongLong();
        const qint64 next = moments.at(at + 3).toLongLong();
        std::printf("attach %d: slowest call, before:", at / 3 + 1);
        reportWindow("", slow, connected - 500000000, connected);
        reportWindow("; until the notice:", slow, connected, noticed);
        reportWindow("; then, client reading:", slow, noticed, closed);
        reportWindow("; after it left:", slow, closed, next);
        std::printf("\n");
    }
    std::fflush(stdout);
    return 0;
}

int runApplication(int argc, char *argv[])
{
    QmlDebuggingEnabler enabler;
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(doNothing);
    // Without `block`, the connector listens from here on.
    QQmlEngine engine;
    const bool keepsHistory = !qEnvironmentVariableIsEmpty(historyVariable);
    // With a history, the service's handler records from its creation on.
    if (keepsHistory && !waitUntilForwarding(doNothing))
        return 1;
    const QString mode = app.arguments().value(2);
    const QStringList arguments = app.arguments().mid(4);
    if (mode == QLatin1String("calls"))
        return applicationCalls(arguments, keepsHistory);
    if (mode == QLatin1String("memory"))
        return applicationMemory(arguments);
    return applicationAttach(arguments);
}

// The client: starts the application and answers it.
class Driver : public QObject
{
public:
    Driver(const QString &mode, const QStringList &arguments, const QString &history)
        : mode(mode),
          keepsHistory(history != QLatin1String("none")),
          perThread(arguments.value(0).toLongLong())
    {
        application.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment environment = applicationEnvironment();
        if (keepsHistory)
            environment.insert(QLatin1String(historyVariable), history);
        else
            environment.remove(QLatin1String(historyVariable));
        application.setProcessEnvironment(environment);
        connect(&application, &QProcess::readyReadStandardOutput, this, [this] { readApplication(); });
        application.start(QCoreApplication::applicationFilePath(),
                          QStringList{QStringLiteral("--application"), mode,
                                      QString::number(port)}
                                  + arguments
                                  + QStringList{QStringLiteral("-qmljsdebugger=port:%1,host:127.0.0.1,"
                                                               "services:DebugMessages").arg(port)});
    }

    // Until the application has ended, or 5 minutes.
    int run()
    {
        QElapsedTimer clock;
        clock.start();
        while (application.state() != QProcess::NotRunning && clock.elapsed() < 300000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (application.state() != QProcess::NotRunning) {
            application.kill();
            application.waitForFinished();
            return 1;
        }
        return application.exitStatus() == QProcess::NormalExit ? application.exitCode() : 1;
    }

    QList<QByteArray> lines;

private:
    void readApplication()
    {
        while (application.canReadLine()) {
            const QByteArray raw = application.readLine();
            const QByteArray line = raw.trimmed();
            if (line == "ATTACH") {
                attach();
            } else if (line == "DETACH") {
                detach();
                QTimer::singleShot(300, this, [this] { application.write("GONE\n"); });
            } else if (line == "FULL") {
                attachRound();
            } else if (line == "END") {
                qint64 withClient = 0;
                for (const int threads : threadCounts)
                    withClient += roundsPerFigure * threads * perThread;
                std::printf("the clients received %lld messages, and drop notices counted %lld "
                            "more: %.1f %% of the %lld calls made with a client\n",
                            received, dropped, 100.0 * double(dropped) / double(withClient),
                            withClient);
            } else if (mode == QLatin1String("memory")) {
                lines.append(line);
            } else {
                // As it came: the table's columns are aligned with blanks.
                std::fputs(raw.constData(), stdout);
            }
            std::fflush(stdout);
        }
    }

    // A new client, told about every message; ENABLED goes to the
    // application once the live messages flow.
    void attach()
    {
        client.reset(new DebugConnection({QStringLiteral("DebugMessages")}));
        beforeNotice = 0;
        connect(client.get(), &DebugConnection::opened, this, [this] {
            opened = monotonicNanoseconds();
            if (!keepsHistory && mode == QLatin1String("calls"))
                application.write("ENABLED\n");
        });
        const DebugConnection *connection = client.get();
        connect(connection, &DebugConnection::serviceMessage, this,
                [this, connection](const QString &, const QByteArray &packet) {
                    DebugMessage message;
                    QString error;
                    if (!decodeDebugMessage(packet, connection->streamVersion(), &message, &error))
                        return;
                    if (message.category != "debugmessages") {
                        ++received;
                        ++beforeNotice;
                    } else if (message.text.startsWith(historyNotice)) {
                        noticed(message.text);
                    } else {
                        dropped += message.text.split(' ').value(1).toLongLong();
                    }
                });
        connected = monotonicNanoseconds();
        client->connectToHost(QStringLiteral("127.0.0.1"), port, 10000);
    }

    void noticed(const QByteArray &text)
    {
        const qint64 at = monotonicNanoseconds();
        const QList<QByteArray> words = text.split(' ');
        const qint64 kept = words.value(2).toLongLong();
        if (mode == QLatin1String("calls")) {
            application.write("ENABLED\n");
            return;
        }
        std::printf("notice %.1f ms after the connection: %lld messages kept (%lld arrived before "
                    "it%s), %lld overwritten\n",
                    (at - connected) / 1e6, kept, beforeNotice,
                    beforeNotice == kept ? "" : ", NOT the count it gives",
                    words.value(11).toLongLong());
        moments << QByteArray::number(connected) << QByteArray::number(at);
        QTimer::singleShot(300, this, [this] {
            detach();
            moments << QByteArray::number(monotonicNanoseconds());
            // Time for the history to fill again, and to see what the
            // client's going costs.
            QTimer::singleShot(1000, this, [this] { attachRound(); });
        });
    }

    void attachRound()
    {
        if (++attaches <= attachRounds) {
            attach();
            if (keepsHistory)
                return;
            // No notice comes: says so once the client has had its time,
            // and gives the calls of those seconds as the client's.
            QTimer::singleShot(5000, this, [this] {
                std::printf("no notice within 5 s: the application keeps no history\n");
                moments << QByteArray::number(connected) << QByteArray::number(opened);
                detach();
                moments << QByteArray::number(monotonicNanoseconds());
                attaches = attachRounds;
                attachRound();
            });
            return;
        }
        moments << QByteArray::number(monotonicNanoseconds());
        application.write("WINDOWS " + moments.join(' ') + '\n');
    }

    void detach()
    {
        client->close();
        client.release()->deleteLater();
    }

    const QString mode;
    const bool keepsHistory;
    // Calls per thread and round, in calls mode.
    const qint64 perThread;
    const quint16 port = freeLoopbackPort();
    QProcess application;
    std::unique_ptr<DebugConnection> client;
    qint64 connected = 0;
    qint64 opened = 0;
    qint64 received = 0;
    qint64 dropped = 0;
    qint64 beforeNotice = 0;
    int attaches = 0;
    QList<QByteArray> moments;
};

// KiB as MiB, for the lines of the memory runs.
QString mebibytes(const QByteArray &kibibytes)
{
    return QString::number(kibibytes.toLongLong() / 1024.0, 'f', 1);
}

int runMemory(const QStringList &arguments, const QString &history)
{
    int status = 0;
    QStringList variables{history};
    if (history != QLatin1String("none"))
        variables << QStringLiteral("none");
    for (const QString &variable : qAsConst(variables)) {
        Driver driver(QStringLiteral("memory"), arguments, variable);
        status |= driver.run();
        QList<QByteArray> idle;
        QList<QByteArray> flooded;
        for (const QByteArray &line : qAsConst(driver.lines)) {
            if (line.startsWith("IDLE "))
                idle = line.split(' ');
            else if (line.startsWith("FLOODED "))
                flooded = line.split(' ');
        }
        if (idle.size() < 3 || flooded.size() < 4)
            return 1;
        std::printf("history %-5s idle: rss %s MiB (peak %s); after %lld messages from %s threads: "
                    "rss %s MiB (peak %s), %s MiB more than idle\n",
                    qPrintable(variable), qPrintable(mebibytes(idle[1])),
                    qPrintable(mebibytes(idle[2])), flooded[3].toLongLong(),
                    qPrintable(arguments.value(0)), qPrintable(mebibytes(flooded[1])),
                    qPrintable(mebibytes(flooded[2])),
                    qPrintable(QString::number(
                            (flooded[2].toLongLong() - idle[2].toLongLong()) / 1024.0, 'f', 1)));
        std::fflush(stdout);
    }
    return status;
}

int runClient(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList given = app.arguments().mid(1);
    const QString mode = given.value(0, QStringLiteral("calls"));
    QStringList arguments;
    QString history;
    if (mode == QLatin1String("memory")) {
        arguments << given.value(1, QStringLiteral("8")) << given.value(2, QStringLiteral("3"));
        history = given.value(3, QStringLiteral("4M"));
        return runMemory(arguments, history);
    }
    if (mode == QLatin1String("attach"))
        arguments << given.value(1, QStringLiteral("4"));
    else if (mode == QLatin1String("calls"))
        arguments << given.value(1, QStringLiteral("100000"));
    else
        return 2;
    history = given.value(2, QStringLiteral("4M"));
    Driver driver(mode, arguments, history);
    return driver.run();
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc > 3 && qstrcmp(argv[1], "--application") == 0)
        return runApplication(argc, argv);
    return runClient(argc, argv);
}

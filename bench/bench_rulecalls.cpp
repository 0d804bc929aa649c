// SPDX-License-Identifier: BSD-3-Clause
// What a forwarded log call costs the thread that makes it while a client's
// logging rules are in force: none yet, 1, 100 and 2 888 rules (the last
// just under the 64 KiB a request may carry), none of which names the
// call's category, and none again after a request without rules, through
// Qt's real connector, with a client draining the socket.
// Each figure for a call in a registered category (qCWarning) and for one
// whose category is a plain name (QMessageLogger(file, line, function,
// "name").warning(), as QML's and many libraries' calls are).
//
// Run without arguments, it is the client: it starts itself as the
// application (--application PORT), sends each set of rules, and prints
// the application's figures.
//
//   bench_rulecalls [calls a round]
#include "benchapplication.h"
#include "forwardingenabled.h"
#include "timedlogging.h"

#include <debugconnection.h>
#include <debugmessage.h>
#include <protocol.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qloggingcategory.h>
#include <QtCore/qprocess.h>
#include <qmldebuggingenabler.h>
#include <QtQml/qqmlengine.h>

#include <cstdio>
#include <iterator>

namespace {
// -1 for no rules ever given, 0 for rules given and cleared.
constexpr int ruleCounts[] = {-1, 1, 100, 2888, 0};
constexpr int passes = 3;
constexpr int roundsEachPass = 3;

// Rules that name other categories: each call is judged against all of
// them, and its message still goes to the client.
QByteArray rulesOf(int count)
{
    QByteArray rules;
    for (int r = 0; r < count; ++r)
        rules += "bench.rule." + QByteArray::number(r).rightJustified(4, '0') + "=false;";
    return rules;
}

Q_LOGGING_CATEGORY(registeredCategory, "bench.registered")

qint64 timeCalls(bool registered, int calls)
{
    const QMessageLogger plain("/home/dev/app/src/renderer/scenegraph.cpp", 214,
                               "void SceneGraph::render(const Frame &)", "bench.plain");
    const QMessageLogger logger("/home/dev/app/src/renderer/scenegraph.cpp", 214,
                                "void SceneGraph::render(const Frame &)");
    QElapsedTimer clock;
    clock.start();
    for (int c = 0; c < calls; ++c) {
        if (registered)
            logger.warning(registeredCategory(), "Frame 1841 rendered in 16.7 ms, 3 draws skipped");
        else
            plain.warning("Frame 1841 rendered in 16.7 ms, 3 draws skipped");
    }
    return clock.nsecsElapsed();
}

int runApplication(int argc, char *argv[])
{
    QmlDebuggingEnabler enabler;
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(doNothing);
    QQmlEngine engine;
    if (!waitUntilForwarding(doNothing))
        return 1;
    const int calls = app.arguments().value(3, QStringLiteral("200000")).toInt();
    // The sets of rules in turn, several times over, so that a while in
    // which this virtual machine runs slowly does not decide one figure.
    PairedRounds best[std::size(ruleCounts)];
    for (int pass = 0; pass < passes; ++pass) {
        // No rules yet only before the first, as many rounds as the others.
        for (size_t step = pass == 0 ? 0 : 1; step < std::size(ruleCounts); ++step) {
            // The client answers once the rules are in force.
            std::printf("RULES %d\n", ruleCounts[step]);
            std::fflush(stdout);
            char line[16];
            if (!std::fgets(line, sizeof line, stdin))
                return 1;
            for (int round = 0; round < (step == 0 ? passes : 1) * roundsEachPass; ++round) {
                const qint64 registered = timeCalls(true, calls);
                // Lets the connector's thread drain between the two.
                QThread::msleep(200);
                const qint64 plain = timeCalls(false, calls);
                QThread::msleep(200);
                best[step].add(registered, plain, calls);
            }
        }
    }
    std::printf("%10s %14s %14s %8s %8s   %s\n", "rules", "registered ns", "plain ns",
                "ratio", "ratio", "each round: registered/plain ns");
    for (size_t step = 0; step < std::size(ruleCounts); ++step) {
        const QByteArray label = ruleCounts[step] < 0 ? QByteArray("none yet")
                : ruleCounts[step] == 0                ? QByteArray("none after")
                                                       : QByteArray::number(ruleCounts[step]);
        std::printf("%10s %14.0f %14.0f %8.2f %8.2f  %s\n", label.constData(),
                    double(best[step].first) / calls, double(best[step].second) / calls,
                    double(best[step].first) / double(best[0].first),
                    double(best[step].second) / double(best[0].second), best[step].rounds.c_str());
    }
    std::printf("DONE\n");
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
    DebugConnection client({QStringLiteral("DebugMessages")});
    int answers = 0;
    client.setPacketHandler([&](const QString &, const char *packet, int size) {
        // Only the service's own messages are decoded: the client must keep
        // up with the calls.
        if (!QByteArray::fromRawData(packet, size).contains("debugmessages"))
            return;
        DebugMessage message;
        QString error;
        if (decodeDebugMessage(QByteArray(packet, size), client.streamVersion(), &message, &error)
            && message.type == QtInfoMsg)
            ++answers;
    });
    bool done = false;
    int awaited = 0;
    QObject::connect(&application, &QProcess::readyReadStandardOutput, [&] {
        while (application.canReadLine()) {
            const QByteArray line = application.readLine();
            if (line.startsWith("RULES ")) {
                const int rules = line.mid(6).trimmed().toInt();
                if (rules < 0) {
                    application.write("go\n");
                } else {
                    ++awaited;
                    client.sendServiceMessage(QStringLiteral("DebugMessages"),
                                              Protocol::rulesRequest(rulesOf(rules), 0,
                                                                     client.streamVersion()));
                }
            } else if (line.startsWith("DONE")) {
                done = true;
            } else {
                std::fputs(line.constData(), stdout);
                std::fflush(stdout);
            }
        }
    });
    application.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--application"), QString::number(port),
                       QString::fromLocal8Bit(argc > 1 ? argv[1] : "200000"),
                       QStringLiteral("-qmljsdebugger=port:%1,host:127.0.0.1,block,"
                                      "services:DebugMessages").arg(port)});
    client.connectToHost(QStringLiteral("127.0.0.1"), port, 10000);
    QElapsedTimer clock;
    clock.start();
    int answered = 0;
    while (!done && application.state() != QProcess::NotRunning && clock.elapsed() < 600000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (answers > answered) {
            answered = answers;
            application.write("go\n");
        }
    }
    application.waitForFinished(10000);
    return done && answered == awaited ? 0 : 1;
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc > 2 && qstrcmp(argv[1], "--application") == 0)
        return runApplication(argc, argv);
    return runClient(argc, argv);
}

// SPDX-License-Identifier: BSD-3-Clause
// A client that sends its logging rules again and again, as one that sends
// them as a user types in a filter box does, to the test host through Qt's
// real connector, while the host's threads log flat out and make new
// categories as they go, over many categories made before. Reported: how
// long after the last request its answer came, and the longest wait of any
// request for its own; the host's log rate during the storm beside its
// rate with the first rules in force and no storm; and how long the host
// takes to end after quit() while the requests go on coming.
//
//   bench_rulestorm [categories] [requests a second] [seconds] [threads]
//                   [messages each flood category]
#include <debugconnection.h>
#include <debugmessage.h>
#include <hostprocess.h>
#include <protocol.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
int floodPerCategory = 1000;
const QByteArray answerStart = "DebugMessages: the client's logging rules";

// Keeps the flood from the client, so that it reads answers alone.
QByteArray rulesOf(int request)
{
    return "cflood.*.warning=false;storm." + QByteArray::number(request) + "=true";
}

void spin(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The messages the host's threads have logged so far.
qint64 floodMark(HostProcess &host)
{
    QByteArray count;
    if (!host.run("category-flood mark") || !host.waitForLine("CATEGORY-FLOOD ", &count))
        return -1;
    return count.toLongLong();
}

class Storm
{
public:
    explicit Storm(DebugConnection &client) : client(client)
    {
        QObject::connect(&client, &DebugConnection::serviceMessage,
                         [this](const QString &, const QByteArray &packet) {
            DebugMessage message;
            QString error;
            if (decodeDebugMessage(packet, this->client.streamVersion(), &message, &error)
                && message.category == "debugmessages" && message.text.startsWith(answerStart))
                answered.push_back(clock.nsecsElapsed());
        });
        clock.start();
    }

    void send()
    {
        sent.push_back(clock.nsecsElapsed());
        client.sendServiceMessage(QStringLiteral("DebugMessages"),
                                  Protocol::rulesRequest(rulesOf(int(sent.size())), 0,
                                                         client.streamVersion()));
    }

    // Sends rate requests a second for ms, each when it is due.
    void run(int rate, int ms)
    {
        const qint64 start = clock.nsecsElapsed();
        const qint64 end = start + qint64(ms) * 1000000;
        for (qint64 due = start; due < end; due += 1000000000 / rate) {
            while (clock.nsecsElapsed() < due)
                QCoreApplication::processEvents(QEventLoop::AllEvents);
            send();
        }
    }

    bool waitForAnswers(int timeoutMs)
    {
        QElapsedTimer waiting;
        waiting.start();
        while (answered.size() < sent.size() && waiting.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return answered.size() >= sent.size();
    }

    DebugConnection &client;
    QElapsedTimer clock;
    std::vector<qint64> sent;
    std::vector<qint64> answered;
};
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int categories = app.arguments().value(1, QStringLiteral("100000")).toInt();
    const int rate = app.arguments().value(2, QStringLiteral("1000")).toInt();
    const int seconds = app.arguments().value(3, QStringLiteral("5")).toInt();
    const int threads = app.arguments().value(4, QStringLiteral("4")).toInt();
    floodPerCategory = app.arguments().value(5, QStringLiteral("1000")).toInt();

    HostProcess host;
    const quint16 port = host.reservePort();
    // Another build's plugin, so that one benchmark binary compares two.
    const QString plugins = qEnvironmentVariable("DEBUGMESSAGES_BENCH_PLUGINS");
    if (!plugins.isEmpty())
        host.setPluginPath(plugins);
    host.startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages").arg(port),
                   {QStringLiteral("--count-only")});
    DebugConnection client({QStringLiteral("DebugMessages")});
    client.connectToHost(QStringLiteral("127.0.0.1"), port, 10000);
    if (!host.waitForLine("READY", nullptr, 20000)
        || !host.run("many-categories " + QByteArray::number(categories), 120000)) {
        std::fprintf(stderr, "the host did not start: %s\n", host.standardError().constData());
        return 1;
    }
    Storm storm(client);
    storm.send();
    if (!storm.waitForAnswers(60000)) {
        std::fprintf(stderr, "the first request was not answered\n");
        return 1;
    }
    host.run("category-flood " + QByteArray::number(threads) + ' '
             + QByteArray::number(floodPerCategory));
    spin(500);

    // The rate with the first rules in force, and then during the storm.
    QElapsedTimer clock;
    clock.start();
    const qint64 quietFrom = floodMark(host);
    const qint64 quietStart = clock.nsecsElapsed();
    spin(seconds * 1000);
    const qint64 quietTo = floodMark(host);
    const double quietRate = (quietTo - quietFrom) * 1e9 / double(clock.nsecsElapsed() - quietStart);

    const qint64 stormStart = clock.nsecsElapsed();
    storm.run(rate, seconds * 1000);
    const qint64 stormTo = floodMark(host);
    const double stormRate = (stormTo - quietTo) * 1e9 / double(clock.nsecsElapsed() - stormStart);
    const bool allAnswered = storm.waitForAnswers(60000);
    host.run("category-flood stop", 60000);

    std::printf("%d categories before, %d threads making one more each %d messages, %d requests "
                "a second for %d s\n",
                categories, threads, floodPerCategory, rate, seconds);
    std::printf("log rate: %.2f M/s with the first rules, %.2f M/s during the storm: %.2f\n",
                quietRate / 1e6, stormRate / 1e6, stormRate / quietRate);
    if (allAnswered) {
        qint64 longest = 0;
        for (size_t i = 0; i < storm.sent.size(); ++i)
            longest = std::max(longest, storm.answered[i] - storm.sent[i]);
        std::printf("answers: %zu of %zu, the last %.3f s after the last request; the longest "
                    "wait %.3f s\n",
                    storm.answered.size(), storm.sent.size(),
                    (storm.answered.back() - storm.sent.back()) / 1e9, longest / 1e9);
    } else {
        std::printf("answers: %zu of %zu within 60 s of the last request\n",
                    storm.answered.size(), storm.sent.size());
    }

    // quit() while the requests go on coming at the same rate.
    storm.run(rate, 500);
    QElapsedTimer ending;
    ending.start();
    host.run("quit", 1);
    const qint64 due = 1000000000 / rate;
    qint64 next = storm.clock.nsecsElapsed();
    while (host.isRunning() && ending.elapsed() < 90000) {
        if (storm.clock.nsecsElapsed() >= next) {
            storm.send();
            next += due;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    if (host.isRunning())
        std::printf("time to end after quit(): more than 90 s\n");
    else
        std::printf("time to end after quit(), the requests going on: %.3f s\n",
                    ending.nsecsElapsed() / 1e9);
    return 0;
}

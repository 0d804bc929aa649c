// SPDX-License-Identifier: BSD-3-Clause
// Messages per second delivered through Qt's real connector over loopback
// TCP, from 1 and from 8 logging threads, checking that none is lost or
// altered on the way.
#include <debugconnection.h>
#include <debugmessage.h>
#include <hostprocess.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qvector.h>

#include <cstdio>

namespace {
// Has a fresh host log from the given number of threads, then handles events until each message is
// received, wrong or reported dropped, or 60 s pass. Dropped messages end that wait, yet the
// result is true only if every message arrived intact.
bool measure(int threads, int total)
{
    // Integer division drops the remainder: a total of 10 over 8 threads gives 1 each, so 8 are
    // logged. The checks below therefore use threads * perThread, not total.
    const int perThread = total / threads;
    HostProcess host;
    const quint16 port = host.reservePort();
    host.startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages").arg(port),
                   {QStringLiteral("--count-only")});

    DebugConnection client({QStringLiteral("DebugMessages")});
    // One flag per thread and message, so that a repeat counts as wrong instead of hiding a loss
    // in the tally.
    QVector<QVector<bool>> seen(threads, QVector<bool>(perThread, false));
    int received = 0;
    int wrong = 0;
    // Reported by the service when its queue was full: counted, not lost.
    qint64 dropped = 0;
    QElapsedTimer clock;
    qint64 lastArrival = 0;
    QObject::connect(&client, &DebugConnection::serviceMessage,
                     [&](const QString &, const QByteArray &packet) {
        DebugMessage message;
        QString error;
        if (!decodeDebugMessage(packet, client.streamVersion(), &message, &error)) {
            ++wrong;
            return;
        }
        const QList<QByteArray> words = message.text.split(' ');
        if (message.category == "debugmessages") {
            // A notice whose second word is not a number adds 0.
            dropped += words.value(1).toLongLong();
            return;
        }
        // "thread T message M", with T also in the line field.
        const int t = words.value(1).toInt();
        const int m = words.value(3).toInt();
        // The upper bounds are tested before seen[t][m] is read: with 400000 messages from 8
        // threads, t = 8 or m = 50000 stops here instead of indexing past the end.
        if (message.category != "host.worker" || t != message.line || t >= threads
            || m >= perThread || seen[t][m]) {
            ++wrong;
            return;
        }
        seen[t][m] = true;
        ++received;
        lastArrival = clock.nsecsElapsed();
    });
    // Connects before waiting for READY, because "block" holds the host until a client is there.
    client.connectToHost(QStringLiteral("127.0.0.1"), port, 10000);
    if (!host.waitForLine("READY")) {
        std::fprintf(stderr, "the host did not start: %s\n", host.standardError().constData());
        return false;
    }

    // Started just before the command, so that the logging time and the last arrival count from
    // the same moment.
    clock.start();
    if (!host.run("threads " + QByteArray::number(threads) + ' ' + QByteArray::number(perThread),
                  120000)) {
        std::fprintf(stderr, "the host did not finish logging\n");
        return false;
    }
    const qint64 logged = clock.nsecsElapsed();
    QElapsedTimer drain;
    drain.start();
    // Wrong messages count here too, so an altered one does not hold the loop; one lost without a
    // notice costs the full 60 s.
    while (received + wrong + dropped < threads * perThread && drain.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    QByteArray count;
    host.run("count");
    host.waitForLine("COUNT ", &count);
    const bool complete = received == threads * perThread && wrong == 0
            && count.toInt() == threads * perThread;
    std::printf("%d thread%s: %d messages, %.0f messages/s delivered (logging took %.0f ms, "
                "the last arrived after %.0f ms); %s",
                threads, threads == 1 ? "" : "s", threads * perThread,
                received / (lastArrival / 1e9), logged / 1e6, lastArrival / 1e6,
                complete ? "none lost or altered" : "LOST OR ALTERED MESSAGES");
    if (dropped > 0)
        std::printf("; %lld dropped by a full queue, and reported", dropped);
    std::printf("\n");
    if (!complete)
        std::printf("  received %d intact, %d wrong, the host's handler saw %s\n", received,
                    wrong, count.constData());
    return complete;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int total = argc > 1 ? QByteArray(argv[1]).toInt() : 400000;
    bool ok = measure(1, total);
    // measure() stands before ok, so the 8-thread run takes place even if the first failed.
    ok = measure(8, total) && ok;
    return ok ? 0 : 1;
}

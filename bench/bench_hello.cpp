// SPDX-License-Identifier: BSD-3-Clause
// How long a new client waits for the server's answer to its hello while
// eight threads of the test host log flat out, through Qt's real connector:
// clients come one after another, each reads what it is sent for a while
// and goes. Reported: the median, the 99th percentile and the longest wait,
// from the client's hello to the first bytes of the answer, beside the same
// with the connector alone (a service that no plugin provides).
//
//   bench_hello [clients] [ms each client reads]
#include <framereader.h>
#include <hostprocess.h>
#include <protocol.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>
#include <QtNetwork/qtcpsocket.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
// Nanoseconds from the hello to the first bytes of the answer; negative if
// the server turned the client away, as it does until it has seen the one
// before go.
qint64 helloWait(quint16 port, int readMs)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return -1;
    QElapsedTimer clock;
    clock.start();
    socket.write(FrameReader::frame(Protocol::clientHello({QStringLiteral("DebugMessages")})));
    socket.flush();
    if (!socket.waitForReadyRead(10000))
        return -1;
    const qint64 waited = clock.nsecsElapsed();
    QElapsedTimer reading;
    reading.start();
    while (reading.elapsed() < readMs && socket.state() == QAbstractSocket::ConnectedState) {
        socket.readAll();
        socket.waitForReadyRead(10);
    }
    return waited;
}

bool measure(const QString &service, int clients, int readMs)
{
    HostProcess host;
    const quint16 port = host.reservePort();
    host.startWith(QStringLiteral("port:%1,host:127.0.0.1,services:%2").arg(port).arg(service),
                   {QStringLiteral("--count-only")});
    if (!host.waitForLine("READY") || !host.run("flood 8")) {
        std::fprintf(stderr, "the host did not start: %s\n", host.standardError().constData());
        return false;
    }
    std::vector<qint64> waits;
    QElapsedTimer sinceStart;
    sinceStart.start();
    while (int(waits.size()) < clients && sinceStart.elapsed() < 300000) {
        const qint64 waited = helloWait(port, readMs);
        if (waited >= 0)
            waits.push_back(waited);
    }
    host.run("stop", 30000);
    if (waits.empty())
        return false;
    std::sort(waits.begin(), waits.end());
    const auto ms = [](qint64 ns) { return ns / 1e6; };
    std::printf("%-14s %zu clients: hello answered in %.1f ms median, %.1f ms at p99, %.1f ms "
                "at most\n",
                qPrintable(service), waits.size(), ms(waits[waits.size() / 2]),
                ms(waits[std::min(waits.size() - 1, waits.size() * 99 / 100)]), ms(waits.back()));
    return true;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int clients = app.arguments().value(1, QStringLiteral("100")).toInt();
    const int readMs = app.arguments().value(2, QStringLiteral("200")).toInt();
    const bool plugin = measure(QStringLiteral("DebugMessages"), clients, readMs);
    const bool alone = measure(QStringLiteral("NoSuchService"), clients, readMs);
    return plugin && alone ? 0 : 1;
}

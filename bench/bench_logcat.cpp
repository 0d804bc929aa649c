// SPDX-License-Identifier: BSD-3-Clause
// Messages per second that qtlogcat writes to a file, short and JSON, none
// lost, beside the reference: a bare reader of the same kind of socket that
// only counts the messages in each frame. Each reads a test host of its own
// logging on 8 threads (or as many as the third argument says) through Qt's
// real connector, the two at the same time, so that a machine shared with
// other work loads both alike; and from a peer that replays prepared frames
// as fast as the socket takes them (qtlogcat's own ceiling).
#include <framereader.h>
#include <hostprocess.h>
#include <protocol.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qdatastream.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qendian.h>
#include <QtCore/qfile.h>
#include <QtCore/qtemporarydir.h>
#include <QtCore/qthread.h>
#include <QtCore/qtimer.h>
#include <QtNetwork/qtcpserver.h>
#include <QtNetwork/qtcpsocket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int streamVersion = QDataStream::Qt_5_15;
int threads = 8;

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

// qtlogcat with its output going to a file; the caller feeds it.
bool startLogcat(QProcess *logcat, const QStringList &format, const QString &output, quint16 port)
{
    logcat->setStandardOutputFile(output);
    logcat->start(QStringLiteral(LOGCAT),
                  format + QStringList{QStringLiteral("--wait"), QStringLiteral("10"),
                                       QString::number(port)});
    return logcat->waitForStarted();
}

// The processor time a process has used so far, in seconds: user and
// system, from /proc, in clock ticks.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which is in parentheses.
    const QByteArrayList fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toLongLong() + fields.value(12).toLongLong())
            / double(sysconf(_SC_CLK_TCK));
}

void waitForEnd(QProcess *process)
{
    while (process->state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The processor time a process has used, sampled while it runs, since
// /proc forgets it the moment the process ends.
class CpuSampler
{
public:
    explicit CpuSampler(qint64 pid) : pid(pid), first(cpuSeconds(pid))
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] { last = qMax(last, cpuSeconds(this->pid)); });
        timer.start();
    }
    double used() const { return last - first; }

private:
    qint64 pid;
    double first;
    double last = 0;
    QTimer timer;
};

double fromReplay(const QStringList &format, int messages, const QString &output)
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
    if (!startLogcat(&logcat, format, output, server.serverPort()))
        return 0;
    waitForEnd(&logcat);
    const qint64 elapsed = clock.nsecsElapsed();
    const int lines = countLines(output);
    return lines == messages && logcat.exitCode() == 0 ? lines / (elapsed / 1e9) : 0;
}

// The test host, --count-only so that its own handler costs
// nothing; started with the debug port open, waiting for a client.
void startHost(HostProcess *host, quint16 port)
{
    host->startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages").arg(port),
                    {QStringLiteral("--count-only")});
}

QByteArray threadsCommand(int messages)
{
    return "threads " + QByteArray::number(threads) + ' ' + QByteArray::number(messages / threads);
}

// The messages in the frames that have arrived, counted without decoding
// them: the name of the frame's service, then one byte array for each.
class BareReader
{
public:
    void read(const QByteArray &bytes)
    {
        pending.append(bytes);
        int at = 0;
        while (pending.size() - at >= 4) {
            const int length = int(qFromLittleEndian<quint32>(pending.constData() + at));
            if (pending.size() - at < length)
                break;
            countFrame(pending.constData() + at + 4, length - 4);
            at += length;
        }
        pending.remove(0, at);
    }

    qint64 messages = 0;

private:
    void countFrame(const char *payload, int size)
    {
        if (!helloSeen) {
            helloSeen = true;
            return;
        }
        const quint32 nameLength = qFromBigEndian<quint32>(payload);
        int at = 4 + int(nameLength == 0xffffffffu ? 0 : nameLength);
        while (at + 4 <= size) {
            at += 4 + int(qFromBigEndian<quint32>(payload + at));
            ++messages;
        }
    }

    QByteArray pending;
    bool helloSeen = false;
};

qint64 wallClockNs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The command to log, written to the host without waiting for it to be
// done (run() given no time only writes it), so that the reference's host
// and qtlogcat's start at once.
void startLogging(HostProcess *host, int messages)
{
    host->run(threadsCommand(messages), 0);
}

bool waitForLogging(HostProcess *host)
{
    return host->waitForLine("DONE threads", nullptr, 120000);
}

// The reference: a host of its own, read on a thread of its own, as
// qtlogcat reads in a process of its own. The benchmark's thread waits for
// the hosts' answers in steps that sleep; a reader on it would read only
// between them, letting the socket fill and holding Qt's server up by
// however long the machine's load made each step.
class ReferenceRun
{
public:
    explicit ReferenceRun(int messages) : messages(messages)
    {
        const quint16 port = host.reservePort();
        startHost(&host, port);
        reading = std::thread([this, port] { read(port); });
    }
    ~ReferenceRun()
    {
        if (startNs == 0)
            startNs = -1;
        if (reading.joinable())
            reading.join();
    }

    HostProcess host;

    // From start on, what arrives is the logging's; what came before is the
    // connector's own, from before READY.
    void begin(qint64 start)
    {
        countedBefore = counted.load();
        startNs = start;
    }
    double finish(int *received)
    {
        reading.join();
        *received = int(counted - countedBefore);
        const qint64 start = startNs;
        return connected && start > 0 && lastNs > start ? *received / ((lastNs - start) / 1e9)
                                                        : 0;
    }

private:
    void read(quint16 port)
    {
        QTcpSocket socket;
        for (int tries = 0; socket.state() != QAbstractSocket::ConnectedState && tries < 100;
             ++tries) {
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (!socket.waitForConnected(1000))
                QThread::msleep(100);
        }
        socket.write(FrameReader::frame(Protocol::clientHello({QStringLiteral("DebugMessages")})));
        socket.waitForBytesWritten(1000);
        connected = socket.state() == QAbstractSocket::ConnectedState;
        BareReader reader;
        // Until all have come, or, if the service had to drop some, nothing
        // more comes for a second (a drop notice counts as one: the rate is
        // that of what came).
        for (;;) {
            const bool ready = socket.waitForReadyRead(100);
            if (ready) {
                reader.read(socket.readAll());
                counted = reader.messages;
                lastNs = wallClockNs();
            }
            const qint64 start = startNs;
            if (start == 0 && socket.state() == QAbstractSocket::ConnectedState)
                continue;
            if (start <= 0 || reader.messages - countedBefore >= messages
                || (!ready && wallClockNs() - qMax(start, lastNs.load()) > 1000000000))
                break;
        }
    }

    const int messages;
    std::thread reading;
    // 0 until the host is told to log, -1 if it never is.
    std::atomic<qint64> startNs{0};
    std::atomic<qint64> countedBefore{0};
    std::atomic<qint64> counted{0};
    std::atomic<qint64> lastNs{0};
    std::atomic<bool> connected{false};
};

// Until the last write to the output, as the bare reader counts until the
// last read: not the application's and qtlogcat's own ends.
struct LogcatRun
{
    double rate = 0;
    // Messages for each second of qtlogcat's processor time: what it could
    // take if the machine gave it a core of its own.
    double capacity = 0;
    int lines = 0;
    double reference = 0;
    int referenceCount = 0;
};

// qtlogcat and the reference side by side, each with a host of its own,
// logging at the same time: whatever else loads the machine loads both.
LogcatRun logcatBesideReference(const QStringList &format, int messages, const QString &output)
{
    LogcatRun run;
    ReferenceRun reference(messages);
    HostProcess host;
    const quint16 port = host.reservePort();
    startHost(&host, port);
    QProcess logcat;
    if (!startLogcat(&logcat, format, output, port) || !host.waitForLine("READY")
        || !reference.host.waitForLine("READY"))
        return run;
    CpuSampler sampler(logcat.processId());
    const qint64 start = wallClockNs();
    reference.begin(start);
    startLogging(&reference.host, messages);
    startLogging(&host, messages);
    const bool logged = waitForLogging(&host) && waitForLogging(&reference.host);
    run.reference = reference.finish(&run.referenceCount);
    host.run("quit");
    waitForEnd(&logcat);
    const double cpu = sampler.used();
    struct stat status;
    if (!logged || stat(QFile::encodeName(output).constData(), &status) != 0)
        return run;
    const qint64 lastWrite = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    run.lines = countLines(output);
    run.rate = run.lines / ((lastWrite - start) / 1e9);
    run.capacity = cpu > 0 ? run.lines / cpu : 0;
    return run;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const int middle = int(values.size()) / 2;
    return values.size() % 2 ? values.at(middle) : (values.at(middle - 1) + values.at(middle)) / 2;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int messages = argc > 1 ? QByteArray(argv[1]).toInt() : 2000000;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    if (argc > 3)
        threads = qMax(1, QByteArray(argv[3]).toInt());
    QTemporaryDir directory;
    const QString output = directory.filePath(QStringLiteral("log"));
    const QStringList shortOutput = {QStringLiteral("--color=never")};
    const QStringList json = {QStringLiteral("--json")};

    std::printf("from the test host, %d threads, %d messages a run; messages/s\n", threads,
                messages);
    std::printf("round  beside      short  short/ref  (per CPU second)  beside       json  "
                "json/ref  (per CPU second)\n");
    bool ok = true;
    QList<double> shortRatios;
    QList<double> jsonRatios;
    for (int round = 1; round <= rounds; ++round) {
        // The short view first in odd rounds, JSON in even ones.
        LogcatRun plain;
        LogcatRun asJson;
        if (round % 2)
            plain = logcatBesideReference(shortOutput, messages, output);
        asJson = logcatBesideReference(json, messages, output);
        if (round % 2 == 0)
            plain = logcatBesideReference(shortOutput, messages, output);
        std::printf("%5d  %7.0f  %7.0f  %9.2f  (%14.0f)  %7.0f  %7.0f  %8.2f  (%14.0f)", round,
                    plain.reference, plain.rate, plain.rate / plain.reference, plain.capacity,
                    asJson.reference, asJson.rate, asJson.rate / asJson.reference,
                    asJson.capacity);
        // Short of the count, the service had to drop some: its queue was
        // full because its server thread fell behind.
        if (plain.referenceCount != messages || plain.lines != messages
            || asJson.referenceCount != messages || asJson.lines != messages)
            std::printf("  (received %d beside %d, %d beside %d: the rest dropped by the "
                        "service)",
                        plain.lines, plain.referenceCount, asJson.lines, asJson.referenceCount);
        std::printf("\n");
        ok = ok && plain.reference > 0 && asJson.reference > 0 && plain.rate > 0
                && asJson.rate > 0;
        shortRatios.append(plain.rate / plain.reference);
        jsonRatios.append(asJson.rate / asJson.reference);
    }
    // The ratio of a round still moves with the load: the middle of the
    // rounds says more than any one of them.
    if (rounds > 0)
        std::printf("medians over the reference: short %.2f, json %.2f\n", median(shortRatios),
                    median(jsonRatios));
    const int replayed = messages / 2;
    const double shortReplay = fromReplay(shortOutput, replayed, output);
    const double jsonReplay = fromReplay(json, replayed, output);
    std::printf("replayed frames, %d messages: short %.0f, json %.0f messages/s%s\n", replayed,
                shortReplay, jsonReplay, shortReplay > 0 && jsonReplay > 0 ? "" : "; MESSAGES LOST");
    return ok && shortReplay > 0 && jsonReplay > 0 ? 0 : 1;
}

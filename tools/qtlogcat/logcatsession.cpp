// SPDX-License-Identifier: BSD-3-Clause
#include "logcatsession.h"

#include <debugmessage.h>
#include <protocol.h>

#include <QtCore/qsocketnotifier.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString serviceName()
{
    return QStringLiteral("DebugMessages");
}

// Between runs of an application followed across restarts.
constexpr int waitForever = -1;

// A bound of ours, which a test hook, as the client's hello timeout has
// one, shortens.
int boundMs(const char *testHook, int ms)
{
    bool set = false;
    const int hooked = qEnvironmentVariableIntValue(testHook, &set);
    return set && hooked > 0 ? hooked : ms;
}

// How long an answer to our request may take before we say that none will
// come: it waits in the application's queue behind what was logged before.
int answerTimeoutMs()
{
    return boundMs("DEBUGMESSAGES_TEST_ANSWER_TIMEOUT_MS", 5000);
}

// How long after the hello the history's notice may take before we take the
// application to keep none: an application that keeps one queues it at
// once, behind the history, which the loopback or a LAN brings in far less.
int historyTimeoutMs()
{
    return boundMs("DEBUGMESSAGES_TEST_HISTORY_TIMEOUT_MS", 1500);
}

// More than the largest history an application keeps (64 MiB of packets),
// with room for its notices: what arrives beyond it cannot be history, and
// an application without one that floods us is not held for long.
constexpr qint64 largestHistoryBytes = 64 * 1024 * 1024 + 64 * 1024;

qint64 nowNs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}
} // namespace

LogcatSession::LogcatSession(const MessageFilter &filter, const MessagePrinter &printer,
                             int output, FILE *errors, QObject *parent)
    : QObject(parent), filter(filter), printer(printer),
      output(output), errors(errors), interactive(isatty(output))
{
    watchForHangUp();
    unanswered.setSingleShot(true);
    unanswered.setInterval(answerTimeoutMs());
    connect(&unanswered, &QTimer::timeout, this, [this] {
        if (!answerAwaited || toldUnanswered)
            return;
        std::fprintf(this->errors,
                     "qtlogcat: the application does not take logging rules from its client (its "
                     "DebugMessages plugin is older): --rules can only filter what it already "
                     "logs\n");
        // Once is enough: the next run is most likely the same application.
        toldUnanswered = true;
    });
    historyBound.setSingleShot(true);
    historyBound.setInterval(historyTimeoutMs());
    connect(&historyBound, &QTimer::timeout, this, &LogcatSession::historyOverdue);
}

LogcatSession::~LogcatSession() = default;

void LogcatSession::watchForHangUp()
{
    // A pipe's writing end reports the reader's going as an error, which
    // Qt's event loop delivers to a read notifier: so the end is seen at
    // once even while the application is silent, as tail -f sees it. Only
    // a pipe: a terminal or a socket would also wake it with input.
    struct stat status;
    if (fstat(output, &status) != 0 || !S_ISFIFO(status.st_mode))
        return;
    auto *notifier = new QSocketNotifier(output, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
        pollfd hangUp = {output, 0, 0};
        if (poll(&hangUp, 1, 0) == 1 && (hangUp.revents & (POLLERR | POLLHUP)))
            stop(Closed);
        else
            notifier->setEnabled(false);
    });
}

bool LogcatSession::start(const Target &where, int waitMs)
{
    target = where;
    return connectOnce(waitMs);
}

QString LogcatSession::targetName() const
{
    if (!target.socketPath.isEmpty())
        return target.socketPath;
    return (target.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + target.host
                                                           + QLatin1Char(']')
                                                   : target.host)
            + QLatin1Char(':') + QString::number(target.port);
}

bool LogcatSession::connectOnce(int waitMs)
{
    connection.reset(new DebugConnection({serviceName()}));
    DebugConnection *current = connection.get();
    // The thread and process of the messages, and our rules, with each
    // hello: in force for the first message the application sends us, a
    // history's too. An application whose plugin knows no request ignores
    // it and sends what it did.
    current->setMessageWithHello(
            serviceName(),
            Protocol::rulesRequest(requestedRules,
                                   Protocol::ThreadOfEachMessage
                                           | Protocol::ProcessOfTheApplication,
                                   Protocol::helloStreamVersion));
    connect(current, &DebugConnection::waiting, this, &LogcatSession::waiting);
    connect(current, &DebugConnection::opened, this, &LogcatSession::opened);
    current->setPacketHandler([this](const QString &, const char *packet, int size) {
        print(packet, size);
    });
    connect(current, &DebugConnection::messagesDelivered, this, &LogcatSession::flush);
    connect(current, &DebugConnection::closed, this, &LogcatSession::applicationClosed);
    connect(current, &DebugConnection::failed, this, &LogcatSession::failed);
    if (target.socketPath.isEmpty()) {
        current->connectToHost(target.host, target.port, waitMs);
        return true;
    }
    if (current->listen(target.socketPath)) {
        if (following)
            std::fprintf(errors, "qtlogcat: waiting for the application to connect to %s\n",
                         qPrintable(target.socketPath));
        return true;
    }
    std::fprintf(errors, "qtlogcat: cannot listen on %s: %s\n", qPrintable(target.socketPath),
                 qPrintable(current->errorString()));
    return false;
}

void LogcatSession::waiting()
{
    if (following)
        std::fprintf(errors, "qtlogcat: waiting for the application at %s\n",
                     qPrintable(targetName()));
}

void LogcatSession::opened()
{
    const QStringList offered = connection->offeredServices();
    if (!offered.contains(serviceName())) {
        stop(ServiceNotOffered,
             offered.isEmpty()
                     ? QStringLiteral("the application offers no debug services; is the plugin "
                                      "installed where Qt looks for it, or QT_PLUGIN_PATH set?")
                     : QStringLiteral("the application does not offer \"DebugMessages\"; it "
                                      "offers: ")
                             + offered.join(QStringLiteral(", ")));
        return;
    }
    // Each run has a time base of its own.
    clockOffsetKnown = false;
    printer.beginRun(&pending, ++runs);
    flush();
    // Sent with the hello.
    answerAwaited = true;
    if (!requestedRules.isEmpty())
        unanswered.start();
    history = AwaitingNotice;
    awaitedBytes = 0;
    answerSeen = false;
    processKnown = false;
    shownInRun = 0;
    historyBound.start();
}

bool LogcatSession::takeAnswer(const DebugMessageView &message)
{
    // Its beginnings, apart from the service's other notices, such as that
    // of drops, which may come before it and are the user's to see.
    static const QByteArray inForce = QByteArrayLiteral("DebugMessages: the client's logging rules ");
    static const QByteArray noneInForce =
            QByteArrayLiteral("DebugMessages: no logging rules of the client's ");
    if (!answerAwaited || message.type != QtInfoMsg
        || message.category.toByteArray() != "debugmessages")
        return false;
    const QByteArray text = message.text.toByteArray();
    if (!text.startsWith(inForce) && !text.startsWith(noneInForce))
        return false;
    answerAwaited = false;
    answeredAt = message.timestamp;
    answerSeen = true;
    unanswered.stop();
    if (!requestedRules.isEmpty())
        std::fprintf(errors, "qtlogcat: %s\n", text.constData());
    return true;
}

void LogcatSession::print(const char *packet, int size)
{
    if (stopped)
        return;
    DebugMessageView message;
    QString error;
    if (!decodeDebugMessage(packet, size, &message, &error)) {
        ApplicationProcess process;
        if (decodeApplicationProcess(packet, size, &process)) {
            printer.setApplicationProcess(process);
            processSettled();
            return;
        }
        stop(ProtocolError, QStringLiteral("protocol error: ") + error);
        return;
    }
    // Before the answer is looked for: the notice too is the service's own.
    HistoryNotice notice;
    if ((history == AwaitingNotice || history == NoticeOverdue)
        && decodeHistoryNotice(message, &notice)) {
        const qint64 receivedNs = arrived(message.timestamp);
        if (history == AwaitingNotice && !processKnown) {
            heldNotice = notice;
            heldNoticeAt = held.count();
            held.append(packet, size, receivedNs);
            history = NoticeAwaitingProcess;
            return;
        }
        endHistory(notice, message, receivedNs, held.count());
        return;
    }
    if (takeAnswer(message)) {
        // It follows the process, where the application tells it.
        processSettled();
        return;
    }
    // A message logged after the answer would follow the notice: without
    // one before it, there is none to come. The service's own notices are
    // placed where what they tell of began, and tell nothing of it.
    if (history == AwaitingNotice
        && ((awaitedBytes += size) > largestHistoryBytes
            || (answerSeen && message.timestamp > answeredAt
                && message.category.toByteArray() != "debugmessages")))
        historyOverdue();
    if (stopped || !filter.accepts(message))
        return;
    const qint64 receivedNs = arrived(message.timestamp);
    if (history == AwaitingNotice || history == NoticeAwaitingProcess)
        held.append(packet, size, receivedNs);
    else
        show(message, receivedNs, false);
}

qint64 LogcatSession::arrived(qint64 timestamp)
{
    if (!printer.showsTimes())
        return -1;
    // What one read from the connection brought arrived at one time.
    if (arrivalNs < 0)
        arrivalNs = nowNs();
    // The timestamp is the peer's, any 64-bit value: one too far from our
    // clock to subtract tells nothing of the offset. (Qt 5 has no
    // qSubOverflow in its public headers.)
    qint64 offset;
    if (!__builtin_sub_overflow(arrivalNs, timestamp, &offset)
        && (!clockOffsetKnown || offset < clockOffset)) {
        clockOffset = offset;
        clockOffsetKnown = true;
    }
    return arrivalNs;
}

void LogcatSession::show(const DebugMessageView &message, qint64 receivedNs, bool fromHistory)
{
    Arrival arrival;
    arrival.run = runs;
    arrival.history = fromHistory;
    if (receivedNs >= 0) {
        arrival.receivedNs = receivedNs;
        // Whatever the timestamp, the message was logged before it arrived.
        if (!clockOffsetKnown
            || __builtin_add_overflow(message.timestamp, clockOffset, &arrival.loggedNs))
            arrival.loggedNs = arrival.receivedNs;
    }
    printer.append(&pending, message, arrival);
    ++shownInRun;
    if (interactive || pending.size() >= (1 << 16))
        flush();
}

void LogcatSession::showHeld(int begin, int end, bool fromHistory)
{
    for (int i = begin; i < end && !stopped; ++i) {
        const HeldMessages::Packet packet = held.at(i);
        DebugMessageView message;
        QString error;
        // Decoded once already, on its way in.
        decodeDebugMessage(packet.data, packet.size, &message, &error);
        show(message, packet.receivedNs, fromHistory);
    }
}

void LogcatSession::showAllHeld()
{
    showHeld(0, held.count(), false);
    held.clear();
}

void LogcatSession::endHistory(const HistoryNotice &notice, const DebugMessageView &message,
                               qint64 receivedNs, int end)
{
    historyBound.stop();
    // Late, it has nothing held to mark: what came before it was shown as it
    // came, and the line tells what it was.
    qint64 shown = shownInRun;
    if (history != NoticeOverdue) {
        shown = historyLines < 0 ? end : qMin<qint64>(historyLines, end);
        showHeld(end - int(shown), end, true);
    }
    history = NoticeSeen;
    if (!stopped) {
        if (!printer.marksHistory()) {
            if (filter.accepts(message))
                show(message, receivedNs, false);
        } else if (historyLines != 0) {
            printer.appendHistoryEnd(&pending, shown, notice.overwritten);
        }
    }
    if (dumping)
        stop(Closed);
    // What was held behind the notice came live.
    showHeld(end + 1, held.count(), false);
    held.clear();
    if (interactive && !stopped)
        flush();
}

void LogcatSession::processSettled()
{
    processKnown = true;
    if (history != NoticeAwaitingProcess)
        return;
    const HeldMessages::Packet packet = held.at(heldNoticeAt);
    DebugMessageView message;
    QString error;
    decodeDebugMessage(packet.data, packet.size, &message, &error);
    endHistory(heldNotice, message, packet.receivedNs, heldNoticeAt);
}

void LogcatSession::historyOverdue()
{
    if (history == NoticeAwaitingProcess) {
        processSettled();
        return;
    }
    if (history != AwaitingNotice || stopped)
        return;
    if (dumping) {
        stop(NoHistory,
             QStringLiteral("the application keeps no history of its log; start it with "
                            "QT_DEBUGMESSAGES_HISTORY=4M in its environment, and it keeps its "
                            "last 4 MiB of messages for the client that connects later"));
        return;
    }
    // What was held came live: shown as it came.
    history = NoticeOverdue;
    showAllHeld();
    flush();
}

bool LogcatSession::writePending()
{
    int written = 0;
    while (written < pending.size()) {
        const ssize_t result = ::write(output, pending.data() + written,
                                       size_t(pending.size() - written));
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0) {
            pending.clear();
            return false;
        }
        written += int(result);
    }
    pending.clear();
    return true;
}

void LogcatSession::flush()
{
    arrivalNs = -1;
    if (writePending() || stopped)
        return;
    // The reader went away (qtlogcat ... | head): nothing more to do.
    if (errno == EPIPE)
        stop(Closed);
    else
        stop(ConnectionFailed, QStringLiteral("cannot write the output: ")
                                       + QString::fromLocal8Bit(std::strerror(errno)));
}

void LogcatSession::applicationClosed()
{
    // Gone before its notice: what was held is shown, as the bound would.
    historyOverdue();
    if (stopped)
        return;
    if (!following) {
        stop(Closed);
        return;
    }
    flush();
    // Let go from inside its own signal; the next one listens or connects
    // only once this one is gone, since a local server removes its socket
    // file as it goes.
    DebugConnection *finished = connection.release();
    QMetaObject::invokeMethod(this, [this, finished] {
        delete finished;
        if (!stopped)
            connectOnce(waitForever);
    }, Qt::QueuedConnection);
}

void LogcatSession::failed(DebugConnection::Failure failure, const QString &reason)
{
    switch (failure) {
    case DebugConnection::ClosedInFrame: {
        // An application that is killed or crashes ends so, not one that
        // breaks the protocol; the next run is what --follow waits for.
        const QString abruptEnd = reason
                + QStringLiteral(": the application ended abruptly, its last messages are lost");
        if (!following) {
            stop(ProtocolError, abruptEnd);
            break;
        }
        flush();
        if (!stopped) {
            std::fprintf(errors, "qtlogcat: %s\n", abruptEnd.toLocal8Bit().constData());
            applicationClosed();
        }
        break;
    }
    case DebugConnection::ProtocolFailure:
        stop(ProtocolError, QStringLiteral("protocol error: ") + reason);
        break;
    case DebugConnection::NotADebugServer:
        stop(ProtocolError,
             QStringLiteral("%1 does not answer as a Qt debug server: %2; another program holds "
                            "it, and the application cannot listen there (Qt says \"Unable to "
                            "listen\"): start the application on a free port")
                     .arg(targetName(), reason));
        break;
    case DebugConnection::ClosedBeforeHello:
        stop(ClosedBeforeHandshake,
             QStringLiteral("%1 closed the connection before the handshake, twice: another "
                            "client is probably connected to the application (Qt's debug server "
                            "serves one at a time; --wait SECONDS waits until it goes), or "
                            "another program holds the port (Qt says \"Unable to listen\"): "
                            "start the application on a free port")
                     .arg(targetName()));
        break;
    case DebugConnection::EndedBeforeHello:
        stop(EndedBeforeHandshake,
             QStringLiteral("the application closed the connection before the handshake%1: it "
                            "ended as it started; its own output says why")
                     .arg(target.socketPath.isEmpty()
                                  ? QStringLiteral(" and no longer listens at ") + targetName()
                                  : QString()));
        break;
    case DebugConnection::Refused:
        stop(NothingListens,
             QStringLiteral("nothing listens at %1 (%2): start the application with "
                            "-qmljsdebugger=port:%3,block,services:DebugMessages (see "
                            "qtlogcat --help for one without QML), or give --wait SECONDS to "
                            "wait for it")
                     .arg(targetName(), reason, QString::number(target.port)));
        break;
    case DebugConnection::TransportFailure:
        stop(ConnectionFailed, QStringLiteral("connection failed: ") + reason);
        break;
    }
}

void LogcatSession::stop(ExitCode code, const QString &reason)
{
    if (stopped)
        return;
    // Nothing that reached us is lost for want of a notice, but a dump shows
    // nothing that is not known to be history.
    if (history == NoticeAwaitingProcess)
        processSettled();
    if (history == AwaitingNotice && !dumping) {
        history = NoticeOverdue;
        showAllHeld();
    }
    if (stopped)
        return;
    stopped = true;
    QString message = reason;
    // A broken pipe has nobody to tell; any other failure to write is told.
    if (!writePending() && errno != EPIPE && code == Closed) {
        code = ConnectionFailed;
        message = QStringLiteral("cannot write the output: ")
                + QString::fromLocal8Bit(std::strerror(errno));
    }
    if (!message.isEmpty())
        std::fprintf(errors, "qtlogcat: %s\n", message.toLocal8Bit().constData());
    if (connection)
        connection->close();
    emit finished(code);
}

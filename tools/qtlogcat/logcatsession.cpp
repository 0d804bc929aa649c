// SPDX-License-Identifier: BSD-3-Clause
#include "logcatsession.h"

#include <debugmessage.h>

#include <QtCore/qdatetime.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {
QString serviceName()
{
    return QStringLiteral("DebugMessages");
}

// Between runs of an application followed across restarts.
constexpr int waitForever = -1;
} // namespace

LogcatSession::LogcatSession(const MessageFilter &filter, const MessagePrinter &printer,
                             FILE *output, FILE *errors, QObject *parent)
    : QObject(parent), filter(filter), printer(printer),
      output(output), errors(errors), interactive(isatty(fileno(output)))
{
    if (!interactive)
        std::setvbuf(output, nullptr, _IOFBF, 1 << 16);
}

LogcatSession::~LogcatSession() = default;

bool LogcatSession::start(const Target &where, int waitMs)
{
    target = where;
    return connectOnce(waitMs);
}

bool LogcatSession::connectOnce(int waitMs)
{
    connection.reset(new DebugConnection({serviceName()}));
    DebugConnection *current = connection.get();
    connect(current, &DebugConnection::opened, this, &LogcatSession::opened);
    connect(current, &DebugConnection::serviceMessage, this, &LogcatSession::print);
    connect(current, &DebugConnection::messagesDelivered, this, &LogcatSession::flush);
    connect(current, &DebugConnection::closed, this, &LogcatSession::applicationClosed);
    connect(current, &DebugConnection::failed, this, &LogcatSession::failed);
    if (target.socketPath.isEmpty()) {
        current->connectToHost(target.host, target.port, waitMs);
        return true;
    }
    if (current->listen(target.socketPath))
        return true;
    std::fprintf(errors, "qtlogcat: cannot listen on %s: %s\n", qPrintable(target.socketPath),
                 qPrintable(current->errorString()));
    return false;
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
    if (runs++ > 0)
        std::fprintf(errors, "-- application restarted --\n");
}

void LogcatSession::print(const QString &service, const QByteArray &packet)
{
    if (stopped || service != serviceName())
        return;
    DebugMessage message;
    QString error;
    if (!decodeDebugMessage(packet, connection->streamVersion(), &message, &error)) {
        stop(ProtocolError, QStringLiteral("protocol error: ") + error);
        return;
    }
    if (!filter.accepts(message))
        return;
    QByteArray line = printer.line(message,
                                   printer.showsArrival() ? receivedNow() : QByteArray());
    line.append('\n');
    std::fwrite(line.constData(), 1, size_t(line.size()), output);
    if (interactive)
        flush();
    else if (std::ferror(output))
        outputFailed();
}

QByteArray LogcatSession::receivedNow()
{
    // Formatted once a millisecond: a burst shares its text.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now != receivedMillis) {
        receivedMillis = now;
        receivedText = QDateTime::fromMSecsSinceEpoch(now, Qt::UTC)
                               .toString(Qt::ISODateWithMs)
                               .toLatin1();
    }
    return receivedText;
}

void LogcatSession::flush()
{
    if (std::fflush(output) != 0)
        outputFailed();
}

void LogcatSession::outputFailed()
{
    const int error = errno;
    // The reader went away (qtlogcat ... | head): nothing more to do.
    if (error == EPIPE)
        stop(Closed);
    else
        stop(ConnectionFailed, QStringLiteral("cannot write the output: ")
                                       + QString::fromLocal8Bit(std::strerror(error)));
}

void LogcatSession::applicationClosed()
{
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
    case DebugConnection::ProtocolFailure:
        stop(ProtocolError, QStringLiteral("protocol error: ") + reason);
        break;
    case DebugConnection::ClosedBeforeHello:
        stop(ClosedBeforeHandshake,
             target.socketPath.isEmpty()
                     ? QStringLiteral("the application closed the connection before the "
                                      "handshake: another client is probably connected to it "
                                      "already (Qt's debug server serves one client at a time)")
                     : QStringLiteral("the application closed the connection before the "
                                      "handshake"));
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
    stopped = true;
    QString message = reason;
    // A broken pipe has nobody to tell; any other failure to write is told.
    if (std::fflush(output) != 0 && errno != EPIPE && code == Closed) {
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

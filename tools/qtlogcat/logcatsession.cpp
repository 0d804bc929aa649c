// SPDX-License-Identifier: BSD-3-Clause
#include "logcatsession.h"

#include <debugmessage.h>

namespace {
QString serviceName()
{
    return QStringLiteral("DebugMessages");
}
} // namespace

LogcatSession::LogcatSession(const MessageFilter &filter, const MessagePrinter &printer,
                             FILE *output, FILE *errors, QObject *parent)
    : QObject(parent), connection({serviceName()}), filter(filter), printer(printer),
      output(output), errors(errors)
{
    connect(&connection, &DebugConnection::opened, this, &LogcatSession::checkOffer);
    connect(&connection, &DebugConnection::serviceMessage, this, &LogcatSession::print);
    connect(&connection, &DebugConnection::closed, this, [this] { stop(Closed, QString()); });
    connect(&connection, &DebugConnection::failed, this,
            [this](DebugConnection::Failure failure, const QString &reason) {
                if (failure == DebugConnection::ProtocolFailure)
                    stop(ProtocolError, QStringLiteral("protocol error: ") + reason);
                else
                    stop(ConnectionFailed, QStringLiteral("connection failed: ") + reason);
            });
}

void LogcatSession::connectToHost(const QString &host, quint16 port, int waitMs)
{
    connection.connectToHost(host, port, waitMs);
}

bool LogcatSession::listen(const QString &socketPath)
{
    if (connection.listen(socketPath))
        return true;
    std::fprintf(errors, "qtlogcat: cannot listen on %s: %s\n", qPrintable(socketPath),
                 qPrintable(connection.errorString()));
    return false;
}

void LogcatSession::checkOffer()
{
    const QStringList offered = connection.offeredServices();
    if (offered.contains(serviceName()))
        return;
    stop(ServiceNotOffered,
         offered.isEmpty()
                 ? QStringLiteral("the application offers no debug services; is the plugin "
                                  "installed where Qt looks for it, or QT_PLUGIN_PATH set?")
                 : QStringLiteral("the application does not offer \"DebugMessages\"; it offers: ")
                         + offered.join(QStringLiteral(", ")));
}

void LogcatSession::print(const QString &service, const QByteArray &packet)
{
    if (stopped || service != serviceName())
        return;
    DebugMessage message;
    QString error;
    if (!decodeDebugMessage(packet, connection.streamVersion(), &message, &error)) {
        stop(ProtocolError, QStringLiteral("protocol error: ") + error);
        return;
    }
    if (!filter.accepts(message))
        return;
    const QByteArray line = printer.line(message) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), output);
    // Live output: a reader behind a pipe must see each message at once.
    std::fflush(output);
}

void LogcatSession::stop(ExitCode code, const QString &reason)
{
    if (stopped)
        return;
    stopped = true;
    if (!reason.isEmpty())
        std::fprintf(errors, "qtlogcat: %s\n", reason.toLocal8Bit().constData());
    connection.close();
    emit finished(code);
}

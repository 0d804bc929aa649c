// SPDX-License-Identifier: BSD-3-Clause
#ifndef HOSTPROCESS_H
#define HOSTPROCESS_H

#include "boundprocess.h"
#include "reservedport.h"

#include <QtCore/qbytearraylist.h>
#include <QtCore/qvector.h>

#include <memory>

// A message as the test host's own handler received it.
struct HandledMessage
{
    int type = 0;
    QByteArray file;
    int line = 0;
    QByteArray function;
    QByteArray category;
    QByteArray text;
};

// The test host as a child process with the debug port open, always reaped,
// and ended with the test however the test ends.
class HostProcess : public QObject
{
    Q_OBJECT
public:
    HostProcess();
    ~HostProcess() override;

    // A loopback port for the host to listen on, which no other process is
    // given while this object lives.
    quint16 reservePort();

    // Whether the application waits for a client before its QML engine
    // starts ("block"), or goes on, logging before any client has come.
    enum Start { WaitingForClient, NotWaiting };

    // Listens on the loopback port.
    void start(quint16 port, const QString &services = QStringLiteral("DebugMessages"),
               Start how = WaitingForClient);
    // Any -qmljsdebugger= value, e.g. file:PATH,block,services:DebugMessages.
    void startWith(const QString &debuggerArgument, const QStringList &hostArguments = {});
    // For the next start.
    void setEnvironmentVariable(const QString &name, const QString &value);
    void removeEnvironmentVariable(const QString &name) { environment.remove(name); }
    // Another copy of the test host, and another QT_PLUGIN_PATH than the
    // build's plugin folder; an empty one leaves the variable unset, so that
    // only Qt's own plugin folders and the host's own folder are searched.
    void setProgram(const QString &path) { program = path; }
    void setPluginPath(const QString &path) { pluginPath = path; }
    bool isRunning() const { return process.state() != QProcess::NotRunning; }
    qint64 processId() const { return process.processId(); }
    bool waitForExit(int timeoutMs = 10000);
    QProcess::ExitStatus exitStatus() const { return process.exitStatus(); }
    int exitCode() const { return process.exitCode(); }
    // Runs one command in the host and waits until it is done.
    bool run(const QByteArray &command, int timeoutMs = 10000);
    bool waitForLine(const QByteArray &prefix, QByteArray *line = nullptr, int timeoutMs = 10000);
    QString currentHandler();

    // What the host's handler received since the host was ready, and how
    // many messages before that.
    QVector<HandledMessage> handled() const { return handledMessages; }
    int handledBeforeReady() const { return beforeReady; }
    QByteArray standardError();

private:
    void readLines();

    BoundProcess process;
    std::unique_ptr<ReservedPort> reserved;
    QString program;
    QString pluginPath;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QByteArray partial;
    QByteArrayList lines;
    QVector<HandledMessage> handledMessages;
    int beforeReady = 0;
};

#endif // HOSTPROCESS_H

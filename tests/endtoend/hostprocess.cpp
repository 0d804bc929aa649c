// SPDX-License-Identifier: BSD-3-Clause
#include "hostprocess.h"

#include <QtCore/qdeadlinetimer.h>
#include <QtTest/qtest.h>

namespace {
// Turns a field such as "=6869" into "hi". A bare "=" and a field without the sign both give an
// empty array.
QByteArray unhex(const QByteArray &field)
{
    return field.startsWith('=') ? QByteArray::fromHex(field.mid(1)) : QByteArray();
}
} // namespace

HostProcess::HostProcess()
    : program(QStringLiteral(TEST_HOST)), pluginPath(QStringLiteral(PLUGIN_PATH))
{
}

HostProcess::~HostProcess()
{
    // Killed rather than asked to quit, since a host that hangs would ignore a request; the wait
    // then reaps it, for at most five seconds.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

quint16 HostProcess::reservePort()
{
    // A second call replaces the reservation, so the port returned earlier is no longer held.
    reserved = std::make_unique<ReservedPort>();
    return reserved->number();
}

void HostProcess::start(quint16 port, const QString &services, Start how)
{
    startWith(QStringLiteral("port:%1,host:127.0.0.1%2,services:%3")
                      .arg(port)
                      .arg(how == WaitingForClient ? QStringLiteral(",block") : QString())
                      .arg(services));
}

void HostProcess::startWith(const QString &debuggerArgument, const QStringList &hostArguments)
{
    // The environment starts as a copy of the test's own, so an inherited value has to be removed,
    // not merely left alone.
    if (pluginPath.isEmpty())
        environment.remove(QStringLiteral("QT_PLUGIN_PATH"));
    else
        environment.insert(QStringLiteral("QT_PLUGIN_PATH"), pluginPath);
    process.setProcessEnvironment(environment);
    connect(&process, &QProcess::readyReadStandardOutput, this, &HostProcess::readLines);
    process.start(program,
                  QStringList{QStringLiteral("-qmljsdebugger=") + debuggerArgument} + hostArguments);
}

void HostProcess::setEnvironmentVariable(const QString &name, const QString &value)
{
    environment.insert(name, value);
}

bool HostProcess::waitForExit(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (isRunning() && !deadline.hasExpired())
        QTest::qWait(5);
    // Takes in output that arrived with the exit, so that the lines and handled messages are
    // complete once this returns.
    readLines();
    return !isRunning();
}

void HostProcess::readLines()
{
    // A read can end in the middle of a line. After "READY\nDO", READY is processed and "DO" stays
    // in partial until its newline comes.
    partial += process.readAllStandardOutput();
    int end;
    while ((end = partial.indexOf('\n')) >= 0) {
        const QByteArray line = partial.left(end);
        partial.remove(0, end + 1);
        const QByteArrayList fields = line.split(' ');
        if (fields.value(0) == "HANDLED" && fields.size() == 7) {
            handledMessages.append({fields[1].toInt(), unhex(fields[2]), fields[3].toInt(),
                                    unhex(fields[4]), unhex(fields[5]), unhex(fields[6])});
        } else {
            // The connector logs while it waits for us; only what the test
            // makes the host log counts.
            if (line == "READY") {
                // READY itself still goes into lines below, where waitForLine() can find it.
                beforeReady = handledMessages.size();
                handledMessages.clear();
            }
            lines.append(line);
        }
    }
}

// Takes the oldest line with this prefix out of the list and leaves the others for later calls, so
// lines can be awaited in another order than they came. The list is searched before the deadline
// is checked, so a line already there is found even with a timeout of 0.
bool HostProcess::waitForLine(const QByteArray &prefix, QByteArray *line, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).startsWith(prefix)) {
                if (line)
                    *line = lines.at(i).mid(prefix.size());
                lines.removeAt(i);
                return true;
            }
        }
        if (deadline.hasExpired())
            return false;
        if (!isRunning()) {
            // What it wrote before it ended may not have been read yet.
            const int before = lines.size();
            readLines();
            // Only a new line is worth another search; without this check an ended host would keep
            // the loop spinning until the deadline.
            if (lines.size() == before)
                return false;
            continue;
        }
        QTest::qWait(5);
    }
}

bool HostProcess::run(const QByteArray &command, int timeoutMs)
{
    // The write is only buffered here; the event loop that waitForLine() runs sends it. The answer
    // awaited names just the command's first word, so "burst 20" ends with "DONE burst".
    process.write(command + '\n');
    return waitForLine("DONE " + command.split(' ').first(), nullptr, timeoutMs);
}

QString HostProcess::currentHandler()
{
    QByteArray which;
    // Asked again and again while a test waits for a change: each asking
    // takes a small part of the wait.
    if (!run("handler", 3000) || !waitForLine("HANDLER ", &which, 1000))
        return QString();
    // The answer may come before or after the DONE line, as run() leaves it in the list. A null
    // string means that one of the two waits failed.
    return QString::fromLatin1(which);
}

QByteArray HostProcess::standardError()
{
    return process.readAllStandardError();
}

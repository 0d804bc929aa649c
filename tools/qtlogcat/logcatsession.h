// SPDX-License-Identifier: BSD-3-Clause
#ifndef LOGCATSESSION_H
#define LOGCATSESSION_H

#include "messagefilter.h"
#include "messageprinter.h"

#include <debugconnection.h>

#include <QtCore/qobject.h>

#include <cstdio>

// One run of the tool: asks the application for DebugMessages and prints
// what passes the filter until the application goes away or fails us.
class LogcatSession : public QObject
{
    Q_OBJECT
public:
    enum ExitCode {
        Closed = 0,
        ConnectionFailed = 1,
        UsageError = 2,
        ServiceNotOffered = 3,
        ProtocolError = 4,
    };

    LogcatSession(const MessageFilter &filter, const MessagePrinter &printer, FILE *output,
                  FILE *errors, QObject *parent = nullptr);

    void connectToHost(const QString &host, quint16 port, int waitMs);
    bool listen(const QString &socketPath);

signals:
    void finished(int exitCode);

private:
    void checkOffer();
    void print(const QString &service, const QByteArray &packet);
    void stop(ExitCode code, const QString &reason);

    DebugConnection connection;
    MessageFilter filter;
    MessagePrinter printer;
    FILE *output;
    FILE *errors;
    bool stopped = false;
};

#endif // LOGCATSESSION_H

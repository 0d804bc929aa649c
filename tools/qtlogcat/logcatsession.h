// SPDX-License-Identifier: BSD-3-Clause
#ifndef LOGCATSESSION_H
#define LOGCATSESSION_H

#include "heldmessages.h"
#include "messagefilter.h"
#include "messageprinter.h"

#include <debugconnection.h>
#include <historynotice.h>

#include <QtCore/qobject.h>
#include <QtCore/qtimer.h>

#include <cstdio>
#include <memory>

// One run of the tool: asks the application for DebugMessages and prints
// what passes the filter until the application goes away or fails us; with
// follow, it then waits for the application to come back, and goes on.
class LogcatSession : public QObject
{
    Q_OBJECT
public:
    enum ExitCode {
        Closed = 0,
        ConnectionFailed = 1,
        // With dump: the application keeps no history to print.
        NoHistory = 1,
        UsageError = 2,
        ServiceNotOffered = 3,
        ProtocolError = 4,
        ClosedBeforeHandshake = 5,
        NothingListens = 6,
        EndedBeforeHandshake = 7,
    };

    // Where the application is: a TCP host and port, or a local socket
    // path that we listen at.
    struct Target
    {
        QString host;
        quint16 port = 0;
        QString socketPath;
    };

    // Writes the messages to the file descriptor output, its own messages to
    // errors.
    LogcatSession(const MessageFilter &filter, const MessagePrinter &printer, int output,
                  FILE *errors, QObject *parent = nullptr);
    ~LogcatSession() override;

    void setFollow(bool follow) { following = follow; }
    // Of each run's history, only the last lines messages, or all for -1.
    void setHistoryLines(qint64 lines) { historyLines = lines; }
    // Prints the history and ends, instead of following the live messages.
    void setDump(bool dump) { dumping = dump; }
    // Logging rules that each run of the application is asked to apply for
    // us, in QT_LOGGING_RULES syntax; empty for none.
    void setRequestedRules(const QByteArray &rules) { requestedRules = rules; }
    // False, with the reason on errors, if it cannot even begin.
    bool start(const Target &target, int waitMs);
    // Flushes what was printed and ends the run with code.
    void stop(ExitCode code, const QString &reason = QString());

signals:
    void finished(int exitCode);

private:
    bool connectOnce(int waitMs);
    void watchForHangUp();
    void waiting();
    void opened();
    void print(const char *packet, int size);
    // The time the message arrived, which places the run's clock, or -1
    // where the output shows no times.
    qint64 arrived(qint64 timestamp);
    void show(const DebugMessageView &message, qint64 receivedNs, bool fromHistory);
    // Shows the history held before end, the notice at end, and what was
    // held after it.
    void endHistory(const HistoryNotice &notice, const DebugMessageView &message,
                    qint64 receivedNs, int end);
    // Shows the held messages from begin to end, history or not.
    void showHeld(int begin, int end, bool fromHistory);
    // Shows all that is held as it came, and lets it go.
    void showAllHeld();
    void historyOverdue();
    // The application has told its process, or will not: a history held
    // for it is shown.
    void processSettled();
    // Whether the message is the service's answer to our request, which
    // goes to standard error where we asked for rules, and nowhere else.
    bool takeAnswer(const DebugMessageView &message);
    void applicationClosed();
    void failed(DebugConnection::Failure failure, const QString &reason);
    void flush();
    // False, with errno set, if not everything could be written.
    bool writePending();
    QString targetName() const;

    std::unique_ptr<DebugConnection> connection;
    MessageFilter filter;
    MessagePrinter printer;
    int output;
    FILE *errors;
    // A terminal sees each message at once; a pipe or file gets blocks.
    bool interactive;
    Target target;
    bool following = false;
    QByteArray requestedRules;
    qint64 historyLines = -1;
    bool dumping = false;
    // Until the application's history notice, what arrives may be its
    // history: held, for -n to keep the last of it and the short view to
    // mark where it ends. A notice after the bound is still its end.
    // A notice that comes before the application has told its process
    // (it answers our request ahead of its queue, but a short history may
    // be on its way before the request arrives) is held too, at
    // heldNoticeAt, with what follows it: the history's lines are shown with
    // the process, as the live ones.
    enum HistoryState { AwaitingNotice, NoticeOverdue, NoticeAwaitingProcess, NoticeSeen };
    HistoryState history = NoticeSeen;
    HeldMessages held;
    HistoryNotice heldNotice;
    int heldNoticeAt = 0;
    bool processKnown = false;
    // What arrived before the notice, held or not.
    qint64 awaitedBytes = 0;
    // When the application answered our request, on its clock: it came
    // after the history was taken, so that a message logged later is live.
    qint64 answeredAt = 0;
    bool answerSeen = false;
    QTimer historyBound;
    // Messages shown in this run: all history, until a late notice.
    qint64 shownInRun = 0;
    bool answerAwaited = false;
    // An application that does not answer is told of once.
    QTimer unanswered;
    bool toldUnanswered = false;
    int runs = 0;
    // The smallest arrival time less timestamp seen in this run: the
    // message that took the least time to reach us is taken to have taken
    // none, which puts every timestamp on our clock.
    qint64 clockOffset = 0;
    bool clockOffsetKnown = false;
    bool stopped = false;
    OutputBuffer pending;
    // When the messages of the current read from the connection arrived.
    qint64 arrivalNs = -1;
};

#endif // LOGCATSESSION_H

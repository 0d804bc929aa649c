// SPDX-License-Identifier: BSD-3-Clause
#ifndef MESSAGEPRINTER_H
#define MESSAGEPRINTER_H

#include "functionnames.h"
#include "messagepattern.h"
#include "outputbuffer.h"

#include <debugmessage.h>

#include <QtCore/qbytearray.h>

#include <memory>

// When a message reached us and when, on our clock, it was logged.
struct Arrival
{
    // Nanoseconds since the epoch.
    qint64 receivedNs = 0;
    qint64 loggedNs = 0;
    // Which run of the application, from 1.
    int run = 1;
    // Logged before qtlogcat connected, and kept by the application for it.
    bool history = false;
};

// Turns messages into output: one line each in the short view (optionally
// coloured, or by a QT_MESSAGE_PATTERN), as the text alone, as JSON Lines,
// or as entries of the systemd journal's export format.
class MessagePrinter
{
public:
    enum Format { Short, Json, Export, Cat };
    // What the short view's first column shows.
    enum TimeColumn { RelativeTime, LoggedTime };

    // terminal: the output is a terminal, so that nothing printed may drive it.
    MessagePrinter(Format format, bool colour, bool terminal);
    // The short view by the pattern instead of the default layout.
    void setPattern(const QString &pattern);
    void setTimeColumn(TimeColumn column) { timeColumn = column; }
    // The export format's SYSLOG_IDENTIFIER.
    void setIdentifier(const QByteArray &name) { identifier = name; }
    // What the application tells of its process, for the rest of the run.
    void setApplicationProcess(const ApplicationProcess &told)
    {
        process = told;
        processKnown = true;
    }

    // Appends the message, with its line end or entry end.
    void append(OutputBuffer *out, const DebugMessageView &message, const Arrival &arrival);
    // Whether append() reads the arrival's times.
    bool showsTimes() const
    {
        return format == Json || format == Export || pattern || timeColumn == LoggedTime;
    }
    // A run of the application begins (run counts from 1): from the second
    // on, the views meant for reading show it with a line of their own
    // (JSON carries the run in each message), and the export gives each run
    // a boot ID of its own.
    void beginRun(OutputBuffer *out, int run);
    // Whether the history's end shows as a line of its own, in place of the
    // application's notice: in the short view made for reading. Elsewhere
    // the notice is a message as any other.
    bool marksHistory() const { return format == Short && !pattern; }
    // That line, after the shown messages of the history.
    void appendHistoryEnd(OutputBuffer *out, qint64 shown, quint64 overwritten);

private:
    void appendShort(OutputBuffer *out, const DebugMessageView &message, const Arrival &arrival);
    void appendJson(OutputBuffer *out, const DebugMessageView &message, const Arrival &arrival);
    void appendExport(OutputBuffer *out, const DebugMessageView &message,
                      const Arrival &arrival) const;
    // A time formatted once a millisecond: a burst shares its text.
    struct CachedTime
    {
        qint64 ms = -1;
        QByteArray text;
    };
    static const QByteArray &utcText(CachedTime *cache, qint64 ns);
    static const QByteArray &localText(CachedTime *cache, qint64 ns);

    Format format;
    bool colour;
    bool terminal;
    TimeColumn timeColumn = RelativeTime;
    QByteArray identifier;
    // The export's _BOOT_ID: the application's run stands for the boot, so
    // that journalctl -b and --list-boots tell the runs apart.
    QByteArray bootId;
    ApplicationProcess process;
    bool processKnown = false;
    std::shared_ptr<MessagePattern> pattern;
    std::shared_ptr<FunctionNames> functions;
    CachedTime received;
    CachedTime logged;
};

#endif // MESSAGEPRINTER_H

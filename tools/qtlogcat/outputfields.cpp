// SPDX-License-Identifier: BSD-3-Clause
#include "outputfields.h"

#include <QtCore/qstringlist.h>

// Keeps one table that describes the output columns, placeholders, fields and exit statuses, and
// renders it as text for the terminal. helpText() walks the table once for each Output value and
// hands every matching entry to helpLine(), which pads the name and wraps the meaning. An entry
// finds its heading only through the numeric value of its Output, so the enum, the headings and
// the loop bounds have to agree. The table is the only shared state: it is built on the first call
// of entries() and is constant afterwards, so the functions can be called in any order.
const QVector<OutputFields::Entry> &OutputFields::entries()
{
    // Entries of one output are printed in the order they have here. The entries hold bare
    // pointers, which stay valid because they point to string literals. Keep the strings to ASCII:
    // helpLine() reads them as Latin-1, so a UTF-8 character of several bytes would come out as
    // several wrong ones.
    static const QVector<Entry> all = {
        {ShortColumn, "time", "seconds since the application's debug service started, or with "
                              "--time=logged the local time the message was logged"},
        {ShortColumn, "thread", "the id of the logging thread, as %{threadid} prints it, where "
                                "the application tells it"},
        {ShortColumn, "type", "debug, info, warning, critical or fatal"},
        {ShortColumn, "category", "the message's logging category"},
        {ShortColumn, "file:line", "where the message was logged, when known"},
        {ShortColumn, "function", "in the short form of %{function}, when known"},
        {ShortColumn, "text", "the message, escaped to one line"},

        {Placeholder, "%{message}", "the text"},
        {Placeholder, "%{type}", "debug, info, warning, critical or fatal"},
        {Placeholder, "%{category}", "the logging category"},
        {Placeholder, "%{file}", "the source file"},
        {Placeholder, "%{line}", "the line in it"},
        {Placeholder, "%{function}", "the function, in its short form"},
        {Placeholder, "%{time process}", "the message's timestamp: seconds since the "
                                         "application's debug service started"},
        {Placeholder, "%{time}", "the local time the message was logged, in ISO 8601"},
        {Placeholder, "%{time FORMAT}", "the same in a QDateTime format"},
        {Placeholder, "%{pid}", "the application's process id, where it tells it"},
        {Placeholder, "%{appname}", "the application's name, where it tells it"},
        {Placeholder, "%{threadid}", "the logging thread's system id, where the application "
                                     "tells it"},
        {Placeholder, "%{qthreadptr}", "the logging thread's QThread, where the application "
                                       "tells it"},
        {Placeholder, "%{if-debug}", "what follows up to %{endif} only for that type; so "
                                     "%{if-info}, %{if-warning}, %{if-critical}, %{if-fatal}"},
        {Placeholder, "%{if-category}", "what follows up to %{endif} only for a message with a "
                                        "category"},
        {Placeholder, "%{backtrace}", "nothing: it would describe qtlogcat"},
        {Placeholder, "%{time boot}", "nothing: it would describe qtlogcat"},

        {JsonField, "timestamp", "nanoseconds since the application's debug service started"},
        {JsonField, "logged", "the estimated time it was logged, ISO 8601 in UTC"},
        {JsonField, "received", "the time it arrived, ISO 8601 in UTC"},
        {JsonField, "run", "1 for the application's first run, counted up by --follow"},
        {JsonField, "history", "true for a message of the application's history, else absent"},
        {JsonField, "type", "the type's code"},
        {JsonField, "typeName", "debug, info, warning, critical or fatal"},
        {JsonField, "category", "the logging category"},
        {JsonField, "file", "the source file"},
        {JsonField, "line", "the line in it"},
        {JsonField, "function", "the function's full signature"},
        {JsonField, "text", "the message, always a string"},
        {JsonField, "threadId", "the logging thread's system id, where the application tells it"},
        {JsonField, "qthreadptr", "its QThread, as %{qthreadptr} prints it, where told"},
        {JsonField, "pid", "the application's process id, where it tells it"},
        {JsonField, "appname", "the application's name, where it tells it"},
        {JsonField, "<field>Base64", "the exact bytes of a string that is not valid UTF-8"},

        {ExportField, "MESSAGE", "the text"},
        {ExportField, "PRIORITY", "debug 7, info 6, warning 4, critical 2, fatal 1"},
        {ExportField, "CODE_FILE", "the source file, when known"},
        {ExportField, "CODE_LINE", "the line in it"},
        {ExportField, "CODE_FUNC", "the function's full signature, when known"},
        {ExportField, "QT_CATEGORY", "the logging category, when known"},
        {ExportField, "QT_TIMESTAMP", "the message's timestamp in nanoseconds"},
        {ExportField, "__REALTIME_TIMESTAMP", "the estimated time it was logged"},
        {ExportField, "__MONOTONIC_TIMESTAMP", "the message's timestamp in microseconds"},
        {ExportField, "_BOOT_ID", "random, new for each run of the application"},
        {ExportField, "QT_THREAD_ID", "the logging thread's system id, where told"},
        {ExportField, "QT_QTHREADPTR", "its QThread, where told"},
        {ExportField, "QT_PID", "the application's process id, where told"},
        {ExportField, "QT_APPNAME", "the application's name, where told"},
        {ExportField, "SYSLOG_IDENTIFIER", "the NAME of --identifier"},

        {ExitStatus, "0", "the application closed the connection; SIGINT or SIGTERM; or the "
                          "reader of the output went away"},
        {ExitStatus, "1", "the connection failed, or the output cannot be written; with "
                          "--dump, the application keeps no history"},
        {ExitStatus, "2", "a usage error"},
        {ExitStatus, "3", "the application does not offer DebugMessages"},
        {ExitStatus, "4", "a protocol error; the application ended in the middle of a frame; "
                          "or the peer is not Qt's debug server (another program holds the "
                          "port)"},
        {ExitStatus, "5", "the peer closed the connection before the handshake, and again: "
                          "another client is connected, or another program holds the port"},
        {ExitStatus, "6", "nothing listens at the port: the application is not started with "
                          "-qmljsdebugger=port:PORT, or not yet"},
        {ExitStatus, "7", "the application closed the connection before the handshake and "
                          "listens no more: it ended as it started"},
    };
    return all;
}

namespace {
// name, then the meaning wrapped to the width of Qt's own option list.
QString helpLine(const char *name, const char *meaning)
{
    // The column where meanings start, counting the two spaces before the name.
    constexpr int indent = 24;
    constexpr int width = 79;
    QString line = QStringLiteral("  ") + QLatin1String(name);
    // The comparison is strict so that at least one space follows the name.
    // "__MONOTONIC_TIMESTAMP" has 21 characters, which makes 23 with the two before it and leaves
    // one space; a name of 22 would fill the indent, so its meaning would start on the next line.
    line += line.size() < indent ? QString(indent - line.size(), QLatin1Char(' '))
                                 : QLatin1String("\n") + QString(indent, QLatin1Char(' '));
    // Both branches above leave the text at the indent, so counting starts there whether or not
    // the name took a line of its own.
    int column = indent;
    bool first = true;
    // The split keeps empty parts, so a double space within a meaning is printed as two.
    for (const QString &word : QString::fromLatin1(meaning).split(QLatin1Char(' '))) {
        // The 1 is the space before the word. At column 70 a word of 8 characters ends at 79 and
        // stays, while one of 9 would reach 80 and wraps. Words are not broken: one longer than
        // the 55 characters between indent and width runs past the edge.
        if (!first && column + 1 + word.size() > width) {
            line += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            // The line break replaces the space between the words, so only the word itself is
            // added to the column below.
            column = indent;
        } else if (!first) {
            line += QLatin1Char(' ');
            ++column;
        }
        line += word;
        column += word.size();
        // Until here neither a space nor a break may be put before the word, as the padding
        // already separates it from the name.
        first = false;
    }
    return line;
}
} // namespace

QString OutputFields::helpText()
{
    // Indexed by Output, so the order must be that of the enum.
    static const char *const headings[] = {
        "The short output's columns:", "--pattern's placeholders:", "--output=json's fields:",
        "--output=export's fields:", "Exit status:"};
    QStringList blocks;
    // Runs from 0 to 4, as the enumerators have no values of their own. An Output added after
    // ExitStatus would be left out until this bound is moved, and needs a heading too.
    for (int output = ShortColumn; output <= ExitStatus; ++output) {
        QString block = QLatin1String(headings[output]);
        for (const Entry &entry : entries()) {
            // Filtering the whole table on each pass means that entries of different outputs need
            // not be grouped in it.
            if (entry.output == output)
                block += QLatin1Char('\n') + helpLine(entry.name, entry.meaning);
        }
        blocks << block;
    }
    // Breaks are put before each entry and between blocks, so the text ends without a newline.
    return blocks.join(QLatin1String("\n\n"));
}

// SPDX-License-Identifier: BSD-3-Clause
// qtlogcat: a Qt application's log, live, through the QML debug connector.
#include "logcatsession.h"
#include "outputfields.h"

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qsocketnotifier.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace {
// Printed by --help through setApplicationDescription(), with the field tables of
// OutputFields::helpText() joined on behind it: those are the "columns below" and "fields below"
// the text speaks of. As a raw string it shows \n or \xNN as typed, so a closing parenthesis
// directly followed by a double quote must not occur in it, since that would end the literal.
const char description[] = R"(Shows a Qt application's log live, through the QML debug connector.

Start the application with the debug port open, e.g.
  app -qmljsdebugger=port:3768,block,services:DebugMessages
then run
  qtlogcat 3768
An application without a QML engine opens the port itself: built with
QT_QML_DEBUG defined and linked to Qt's Qml module, it calls
QQmlDebuggingEnabler::setServices({"DebugMessages"}) and
QQmlDebuggingEnabler::startTcpDebugServer(3768,
QQmlDebuggingEnabler::WaitForClient) in main, after its QCoreApplication.

TARGET is [HOST:]PORT (HOST defaults to 127.0.0.1; write IPv6 as [::1]:PORT),
or file:PATH, where qtlogcat listens on the local socket PATH and the
application, started with -qmljsdebugger=file:PATH,block,services:DebugMessages,
connects to it.

The short output (the default) prints each message on one line, with the
columns below. Whatever could move the cursor or drive a terminal is
escaped (\n, \r, \xNN for C0 controls but tab, DEL and bytes that are not
UTF-8, \uNNNN for C1 controls, U+2028 and U+2029); the rest, backslashes
included, is printed as it is. On a terminal each line is written at once;
into a pipe or a file, in blocks, after each read from the connection.

--pattern takes a QT_MESSAGE_PATTERN and prints what Qt's own formatter
makes of the message, multi-line messages included, with the placeholders
below. Where Qt would garble text that is not ASCII, qtlogcat prints it as
UTF-8: Qt reads a message's category, file and function as Latin-1, and
writes '?' for a character of the pattern's own text that Latin-1 lacks. An
empty pattern is Qt's default one. As with Qt's own handler, a message that
the pattern makes nothing of (a %{if-...} block that skips it, a null
message) prints no line, and a line ends at its first NUL. When standard
output is a terminal, ESC, C1 controls and the C0 controls but newline and
tab are escaped in the message's fields. --color=always and --time belong
to the short output without --pattern, --identifier to the export:
elsewhere they are usage errors.

The time a message was logged is estimated on this machine's clock: the
message that reached qtlogcat fastest in a run is taken to have taken no
time, and every other timestamp of the run is placed by it.

--rules takes rules in QT_LOGGING_RULES syntax (category[.type]=true|false,
separated by ';' or newlines, '*' at the start or end of the category, later
rules win), applied to the application's categories by Qt's rule engine; a
category no rule mentions shows what the application logs. The rules are
sent to the application too, which applies them for qtlogcat alone: what
they enable arrives even where the application keeps it off (Qt's own
qt.*.debug), without changing the application's own output. --priority
takes a level as journalctl -p does, and what journalctl takes: emerg,
alert, crit, err, warning, notice, info, debug (lower case) or a number
from 0 to 7, or Qt's critical and fatal, and shows it and the more severe
ones; FROM..TO shows a range. Qt's types have the priorities of the export
(debug 7, info 6, warning 4, critical 2, fatal 1; info for a code that Qt
does not define). --type, --priority, --category, --rules and --grep all
apply: a message shows only if it passes each one given. qtlogcat's own
QT_MESSAGE_PATTERN and QT_LOGGING_RULES are not used.

--output=json writes one JSON object per line, with the fields below; a
field that is absent is null, but text is always a string ("" for none).
The C0 and C1 control characters are written as escapes. A string that is
not valid UTF-8 is shown with U+FFFD in place of the bad bytes.
--output=export writes the systemd journal's export format, for
systemd-journal-remote or journalctl, with the fields below: since the
journal knows no runs of an application, each run that qtlogcat sees is a
boot of its own, so that journalctl -b shows the last run and --list-boots
lists them. --output=cat writes the text of each message alone, exactly.

The application tells its process, and the logging thread of each message,
to a client that asks, as qtlogcat does; an application whose plugin is
older does not, and those fields are left out.

An application started with QT_DEBUGMESSAGES_HISTORY=4M in its environment
(bytes, with K or M, at most 64M) keeps its recent log while no client
reads it, and sends it to the client that connects: its history, then a
notice, then the live messages. qtlogcat shows the history, then follows.
In the short view a line "-- N messages from before qtlogcat connected --"
(with "; M older ones were overwritten" where the application had to let
some go) stands in place of the notice, N being the history's messages
shown; in JSON each of them has "history": true; elsewhere they and the
notice are messages as any other. -n N shows only the last N messages of
the history, -n 0 none of it and no line; live messages are all shown.
-d prints the history and ends. What arrives is held until the notice, for
1.5 seconds after the handshake and 64 MiB at most: an application that
sends no notice by then, or first sends a message it logged after it
answered qtlogcat's request, keeps no history, and what was held is shown
as it came. A history that takes longer to arrive (megabytes over a slow
link) is shown so too, and the line still follows it. --dump and --follow
cannot be combined.

With --follow, each new run of the application shows in the short and cat
output as a line of its own, "-- the application started again: run N --",
and in JSON as its run field, and each run's history is shown as the
first's; while qtlogcat waits for the application it says so on standard
error.

A failure is told on standard error in one line that says what to do.
)";

// Splits at the last colon, so that the colons inside a bracketed IPv6 address stay with the host:
// "[::1]:3768" gives host "::1" and port 3768, and "3768" alone keeps the default host. *host and
// *port are written only on success; on false the caller's values are as they were.
bool parseTarget(const QString &target, QString *host, quint16 *port)
{
    QString hostPart = QStringLiteral("127.0.0.1");
    QString portPart = target;
    const int colon = target.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        hostPart = target.left(colon);
        portPart = target.mid(colon + 1);
        if (hostPart.startsWith(QLatin1Char('[')) && hostPart.endsWith(QLatin1Char(']')))
            hostPart = hostPart.mid(1, hostPart.size() - 2);
    }
    bool ok = false;
    // Read as a uint and checked before it is narrowed: quint16 would silently turn 70000 into
    // 4464. An empty port ("myhost:") fails the conversion, and an empty host (":3768") is refused
    // by the same test.
    const uint number = portPart.toUInt(&ok);
    if (!ok || number == 0 || number > 65535 || hostPart.isEmpty())
        return false;
    *host = hostPart;
    *port = quint16(number);
    return true;
}

// Prints and hands back the exit status, so that main can leave with one return statement. Nothing
// has been connected or printed to standard output at any place that calls it.
int usageError(const QString &message)
{
    std::fprintf(stderr, "qtlogcat: %s\nTry 'qtlogcat --help'.\n", qPrintable(message));
    return LogcatSession::UsageError;
}

// The read end [0] is watched by the notifier in stopOnSignals(), the write end [1] belongs to
// onSignal(). It is global because a signal handler is given nothing but the signal's number.
int signalPipe[2];

// Turns a signal into an event: the byte makes the pipe readable, and the event loop then calls
// session->stop() in ordinary code, where allocating and flushing are allowed. If the byte cannot
// be written, _exit() leaves at once; unlike exit() it may be called from a handler, but it
// flushes nothing.
void onSignal(int)
{
    // The value does not matter, only that something arrives in the pipe.
    const char byte = 0;
    // Nothing but write() is safe here; the event loop reads it.
    if (write(signalPipe[1], &byte, 1) < 0)
        _exit(LogcatSession::Closed);
}

// SIGINT and SIGTERM end the session as the application's end does, with
// what was printed flushed.
void stopOnSignals(LogcatSession *session)
{
    // The pipe must exist before the handlers are installed, since until then signalPipe holds
    // zeros and onSignal() would write to descriptor 0. Without a pipe no handler is installed,
    // and the signals keep the action they had, by default ending the process without a flush.
    if (pipe(signalPipe) != 0)
        return;
    // A child of the session, so it goes when the session does, and the lambda below cannot run
    // with a session that no longer exists.
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, session);
    QObject::connect(notifier, &QSocketNotifier::activated, session,
                     [session] { session->stop(LogcatSession::Closed); });
    // Zeroed, so sa_flags lacks SA_RESTART: a blocking system call that one of these signals
    // interrupts fails with EINTR instead of being resumed.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// qtlogcat's own warnings, not formatted by the pattern that --pattern
// sets for the application's messages.
void ownMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    // Type and context are dropped, so a debug line and a warning of qtlogcat look alike. Standard
    // error keeps them out of the messages on standard output, which another program may be
    // parsing.
    std::fprintf(stderr, "qtlogcat: %s\n", text.toLocal8Bit().constData());
}
} // namespace

// Works in a fixed order: settle the process's environment, check every option, and only then
// build the printer and the session and enter the event loop. An option error is thus told before
// a connection is tried. A new option's checks belong before the printer is made.
int main(int argc, char *argv[])
{
    // Checked before anything opens a file: the first one opened would
    // take the closed descriptor's place and receive the output.
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
        std::fprintf(stderr, "qtlogcat: standard output is closed\n");
        return LogcatSession::ConnectionFailed;
    }
    // They would shape qtlogcat's own formatting and filtering, before and
    // against --pattern and --rules.
    qunsetenv("QT_MESSAGE_PATTERN");
    // Both variables have to go before the application object is made or anything is logged,
    // because Qt reads them once and keeps what it found.
    qunsetenv("QT_LOGGING_RULES");
    // Installed ahead of QCoreApplication, so that a warning given while that is constructed comes
    // out in the same form as later ones.
    qInstallMessageHandler(ownMessage);
    // A reader that goes away (| head) is an ordinary end, seen as EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qtlogcat"));
    // QTLOGCAT_VERSION must expand to a string literal, as QStringLiteral puts a prefix on the
    // token. The name and version set here are what --version prints.
    QCoreApplication::setApplicationVersion(QStringLiteral(QTLOGCAT_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description) + QLatin1Char('\n')
                                     + OutputFields::helpText());
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("TARGET"),
                                 QStringLiteral("[HOST:]PORT of the application, or file:PATH"));
    // The default "0" lets the number be parsed further down without asking whether the option was
    // given. Whether it was given still counts: --follow waits without limit only when --wait is
    // absent.
    const QCommandLineOption wait(QStringLiteral("wait"),
            QStringLiteral("Keep trying to connect for up to SECONDS while the application is "
                           "not yet listening, or serves another client."),
            QStringLiteral("SECONDS"), QStringLiteral("0"));
    const QCommandLineOption outputFormat({QStringLiteral("o"), QStringLiteral("output")},
            QStringLiteral("How to write each message: short (the default), json, export (the "
                           "systemd journal's export format) or cat (the text alone)."),
            QStringLiteral("FORMAT"), QStringLiteral("short"));
    const QCommandLineOption json(QStringLiteral("json"),
            QStringLiteral("The same as --output=json: JSON Lines, one object per message."));
    const QCommandLineOption types(QStringLiteral("type"),
            QStringLiteral("Show only these types: a comma-separated set of debug, info, warning, "
                           "critical, fatal or numeric codes. Repeatable."), QStringLiteral("TYPES"));
    const QCommandLineOption priority({QStringLiteral("p"), QStringLiteral("priority")},
            QStringLiteral("Show only LEVEL and the more severe ones, as journalctl -p: emerg, "
                           "alert, crit, err, warning, notice, info, debug, 0 to 7, or Qt's "
                           "critical or fatal; FROM..TO shows a range (see above)."),
            QStringLiteral("LEVEL"));
    const QCommandLineOption categories(QStringLiteral("category"),
            QStringLiteral("Show only categories matching PATTERN ('*' matches any run of "
                           "characters, as in Qt's logging rules). Repeatable."),
            QStringLiteral("PATTERN"));
    const QCommandLineOption colour(QStringLiteral("color"),
            QStringLiteral("Colour the short output by type: never, always or auto (when "
                           "standard output is a terminal and NO_COLOR is not set)."),
            QStringLiteral("WHEN"),
            QStringLiteral("auto"));
    // The default stands in for a missing option, so value() cannot tell --time=relative from no
    // --time at all; the check against other outputs asks isSet() instead.
    const QCommandLineOption time(QStringLiteral("time"),
            QStringLiteral("The short output's time: relative (the default: seconds since the "
                           "application's debug service started) or logged (the local time the "
                           "message was logged)."), QStringLiteral("WHICH"),
            QStringLiteral("relative"));
    const QCommandLineOption pattern(QStringLiteral("pattern"),
            QStringLiteral("Format each message by PATTERN, in QT_MESSAGE_PATTERN syntax (see "
                           "above)."), QStringLiteral("PATTERN"));
    const QCommandLineOption identifier(QStringLiteral("identifier"),
            QStringLiteral("The SYSLOG_IDENTIFIER of the export output: the application's name "
                           "in the journal."), QStringLiteral("NAME"));
    const QCommandLineOption rules(QStringLiteral("rules"),
            QStringLiteral("Have the application apply RULES, in QT_LOGGING_RULES syntax, for us "
                           "alone (see above): what they disable is not shown, what they enable "
                           "is shown even where the application keeps it off."),
            QStringLiteral("RULES"));
    const QCommandLineOption grep(QStringLiteral("grep"),
            QStringLiteral("Show only messages whose text matches the regular expression REGEX; "
                           "case-insensitive when REGEX has no upper-case letter."),
            QStringLiteral("REGEX"));
    const QCommandLineOption follow(QStringLiteral("follow"),
            QStringLiteral("When the application ends, wait for it to start again and go on; "
                           "end with Ctrl-C. Waits for the first start too, unless --wait is "
                           "given."));
    // It has no default, since every number from 0 up has a meaning of its own; "not given"
    // becomes -1 below.
    const QCommandLineOption lines({QStringLiteral("n"), QStringLiteral("lines")},
            QStringLiteral("Of what the application logged before qtlogcat connected (its "
                           "history, see above), show only the last N messages; 0 shows none. "
                           "Live messages are all shown."),
            QStringLiteral("N"));
    const QCommandLineOption dump({QStringLiteral("d"), QStringLiteral("dump")},
            QStringLiteral("Print the application's history and end, as logcat -d does; with "
                           "status 1 if the application keeps none."));
    // A name can be registered only once, and -h, --help, -v and --version are already taken by
    // the two options added first.
    parser.addOptions({wait, outputFormat, json, types, priority, categories, colour, time,
                       pattern, identifier, rules, grep, follow, lines, dump});
    // Usage errors exit with 2; process() would exit with 1.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    // parse() only records --help and --version; process() acts on them, printing and exiting with
    // 0. It comes before the check for TARGET, so that "qtlogcat --help" needs none.
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    // The parser takes any number of positional arguments without complaint, so the count is
    // checked here.
    if (positional.size() != 1)
        return usageError(QStringLiteral("give exactly one TARGET"));

    MessageFilter filter;
    // Repeated options add to one set: "--type=debug --type=info,fatal" shows all three types.
    for (const QString &list : parser.values(types)) {
        QString error;
        if (!filter.addTypes(list, &error))
            return usageError(error);
    }
    // Guarded by isSet() because setPriority() refuses an empty text. Of several --priority
    // options the last one counts, as value() returns the last.
    if (parser.isSet(priority)) {
        QString error;
        if (!filter.setPriority(parser.value(priority), &error))
            return usageError(error);
    }
    for (const QString &category : parser.values(categories))
        filter.addCategory(category);
    // The rules are used at both ends: here to drop what they disable, and through
    // setRequestedRules() below to have the application send what they enable.
    if (parser.isSet(rules))
        filter.setRules(parser.value(rules));
    if (parser.isSet(grep)) {
        QString error;
        if (!filter.setGrep(parser.value(grep), &error))
            return usageError(error);
    }

    // --json wins over the default "short". The test below asks isSet(outputFormat), as otherwise
    // that default would clash with every --json: "--json --output=json" passes, "--json
    // --output=cat" is an error.
    const QString formatName = parser.isSet(json) ? QStringLiteral("json")
                                                  : parser.value(outputFormat);
    if (parser.isSet(json) && parser.isSet(outputFormat) && parser.value(outputFormat) != formatName)
        return usageError(QStringLiteral("--json and --output=%1 cannot be combined")
                                  .arg(parser.value(outputFormat)));
    const QHash<QString, MessagePrinter::Format> formats = {
            {QStringLiteral("short"), MessagePrinter::Short},
            {QStringLiteral("json"), MessagePrinter::Json},
            {QStringLiteral("export"), MessagePrinter::Export},
            {QStringLiteral("cat"), MessagePrinter::Cat}};
    // Looked up before value() is called, because QHash::value() answers an unknown name with a
    // zero Format instead of a failure. The names are case-sensitive, so "JSON" is refused.
    if (!formats.contains(formatName))
        return usageError(QStringLiteral("--output takes short, json, export or cat"));
    const MessagePrinter::Format format = formats.value(formatName);
    if (parser.isSet(pattern) && format != MessagePrinter::Short)
        return usageError(QStringLiteral("--pattern and --output=%1 cannot be combined")
                                  .arg(formatName));

    const bool terminal = isatty(STDOUT_FILENO);
    // An explicit always or never overrides both the terminal test and NO_COLOR. A NO_COLOR that
    // is set but empty counts as not set.
    bool useColour = false;
    const QString when = parser.value(colour);
    if (when == QLatin1String("always"))
        useColour = true;
    else if (when == QLatin1String("auto"))
        useColour = terminal && qEnvironmentVariableIsEmpty("NO_COLOR");
    else if (when != QLatin1String("never"))
        return usageError(QStringLiteral("--color takes never, always or auto"));

    const QString timeName = parser.value(time);
    if (timeName != QLatin1String("relative") && timeName != QLatin1String("logged"))
        return usageError(QStringLiteral("--time takes relative or logged"));

    // An option that shapes an output other than the one asked for would
    // do nothing: the user meant something else.
    const bool shortLines = format == MessagePrinter::Short && !parser.isSet(pattern);
    // Names the conflicting choice in the two errors below. --pattern goes first because the
    // format is still Short when it is set, and "--output=short" would mislead.
    const QString otherOutput = parser.isSet(pattern) ? QStringLiteral("--pattern")
                                                      : QStringLiteral("--output=") + formatName;
    // Only an explicit always is refused; auto, the default, and never pass with any output.
    if (when == QLatin1String("always") && !shortLines)
        return usageError(QStringLiteral("--color=always colours the short output only, not %1")
                                  .arg(otherOutput));
    if (parser.isSet(time) && !shortLines)
        return usageError(QStringLiteral("--time sets the short output's time column, which %1 "
                                         "does not have%2")
                                  .arg(otherOutput,
                                       parser.isSet(pattern)
                                               ? QStringLiteral(" (use %{time} or %{time process})")
                                               : QString()));
    if (parser.isSet(identifier) && format != MessagePrinter::Export)
        return usageError(QStringLiteral("--identifier names the application in the export "
                                         "output only, not in --output=%1").arg(formatName));

    // -1 means that --lines was not given; it must stay apart from 0, which asks for none of the
    // history.
    qint64 historyLines = -1;
    if (parser.isSet(lines)) {
        const QString count = parser.value(lines);
        // Checked by hand, since toLongLong() would also take a sign or surrounding spaces, and
        // QChar::isDigit() the digits of other scripts. The empty test is needed because all_of()
        // is true for an empty string. With only digits left, the conversion can fail for one
        // reason, a number beyond qint64, and that is what !fits relies on.
        if (count.isEmpty() || !std::all_of(count.cbegin(), count.cend(), [](QChar c) {
                return c >= QLatin1Char('0') && c <= QLatin1Char('9');
            }))
            return usageError(QStringLiteral("--lines takes a number of messages, 0 or more"));
        bool fits = false;
        historyLines = count.toLongLong(&fits);
        // More than there can be is all of them.
        if (!fits)
            historyLines = std::numeric_limits<qint64>::max();
    }
    if (parser.isSet(dump) && parser.isSet(follow))
        return usageError(QStringLiteral("--dump ends once the history is printed, --follow "
                                         "never ends: they cannot be combined"));

    bool waitOk = false;
    // The limit of one day also keeps the later conversion to milliseconds within an int: 24 *
    // 3600 * 1000 is 86400000. Fractions are accepted, 0.5 becoming 500 ms.
    const double waitSeconds = parser.value(wait).toDouble(&waitOk);
    if (!waitOk || waitSeconds < 0 || waitSeconds > 24 * 3600)
        return usageError(QStringLiteral("--wait takes a number of seconds"));

    // Colour and terminal are passed separately because they can differ: --color=always into a
    // pipe gives true and false, --color=never on a terminal false and true.
    MessagePrinter printer(format, useColour, terminal);
    // Asks isSet() and not whether the value is empty, since --pattern with an empty value is a
    // request of its own: Qt's default pattern.
    if (parser.isSet(pattern))
        printer.setPattern(parser.value(pattern));
    if (timeName == QLatin1String("logged"))
        printer.setTimeColumn(MessagePrinter::LoggedTime);
    printer.setIdentifier(parser.value(identifier).toUtf8());

    const QString targetText = positional.first();
    LogcatSession::Target target;
    // The prefix is tested first, so "file:3768" is a socket path and not a host named "file". A
    // bare "file:" leaves the path empty and falls through to parseTarget(), which finds no port
    // after the colon and refuses it.
    if (targetText.startsWith(QLatin1String("file:")))
        target.socketPath = targetText.mid(5);
    // An empty path would read as no path: a TCP target without a port.
    if (target.socketPath.isEmpty() && !parseTarget(targetText, &target.host, &target.port)) {
        return usageError(
                QStringLiteral("\"%1\" is not [HOST:]PORT or file:PATH").arg(targetText));
    }

    // Declared after app, filter and printer, so it is destroyed before them and they exist for as
    // long as it does.
    LogcatSession session(filter, printer, STDOUT_FILENO, stderr);
    // Queued because exit() does nothing while no event loop runs: a session that finishes while
    // still inside start() has its exit delivered once exec() is running. The signal's argument
    // becomes the process's exit status.
    QObject::connect(&session, &LogcatSession::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    session.setFollow(parser.isSet(follow));
    session.setHistoryLines(historyLines);
    session.setDump(parser.isSet(dump));
    session.setRequestedRules(parser.value(rules).toUtf8());
    // In place before start(): a signal that comes while start() is busy leaves its byte in the
    // pipe, and the notifier finds it when events are next processed.
    stopOnSignals(&session);
    // --follow alone gives -1, no limit; --follow --wait=10 gives 10000; neither option gives 0.
    const bool waitsForever = parser.isSet(follow) && !parser.isSet(wait);
    // On failure main returns directly and never enters the event loop.
    if (!session.start(target, waitsForever ? -1 : int(waitSeconds * 1000)))
        return LogcatSession::ConnectionFailed;
    return app.exec();
}

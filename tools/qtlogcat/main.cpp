// SPDX-License-Identifier: BSD-3-Clause
// qtlogcat: a Qt application's log, live, through the QML debug connector.
#include "logcatsession.h"

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qsocketnotifier.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
const char description[] = R"(Shows a Qt application's log live, through the QML debug connector.

Start the application with the debug port open, e.g.
  app -qmljsdebugger=port:3768,block,services:DebugMessages
then run
  qtlogcat 3768

TARGET is [HOST:]PORT (HOST defaults to 127.0.0.1; write IPv6 as [::1]:PORT),
or file:PATH, where qtlogcat listens on the local socket PATH and the
application, started with -qmljsdebugger=file:PATH,block,services:DebugMessages,
connects to it.

Each message is printed on one line: seconds since the application's debug
service started, the type, file:line and function when known, the category
and the text, with control characters escaped (\n, \xNN). On a terminal
each line is written at once; into a pipe or a file, in blocks, after each
read from the connection.

--pattern takes a QT_MESSAGE_PATTERN, formatted by Qt's own formatter:
%{message}, %{type}, %{category}, %{file}, %{line}, %{function},
%{time process} (the message's timestamp: seconds since the application's
debug service started), %{time} and %{time FORMAT} (the local time at which
the message arrived), and %{if-debug}, %{if-info}, %{if-warning},
%{if-critical}, %{if-fatal}, %{if-category} ... %{endif}. %{pid},
%{threadid}, %{qthreadptr}, %{appname}, %{backtrace} and %{time boot} print
nothing: they would describe qtlogcat, not the application.

--rules takes rules in QT_LOGGING_RULES syntax (category[.type]=true|false,
separated by ';' or newlines, '*' at the start or end of the category, later
rules win), applied to the application's categories by Qt's rule engine; a
category no rule mentions shows everything. --type, --category, --rules and
--grep all apply: a message shows only if it passes each one given.
qtlogcat's own QT_MESSAGE_PATTERN and QT_LOGGING_RULES are not used.

With --json each message is one JSON object per line, with the fields
timestamp (nanoseconds), received (the local time of arrival, ISO 8601 in
UTC with milliseconds), type (code), typeName, category, file, line,
function and text; a field that is absent is null. A string that is not valid
UTF-8 is shown with U+FFFD in place of the bad bytes, and its exact bytes are
added as <field>Base64 (e.g. textBase64).

Exit status: 0 when the application closes the connection, on SIGINT or
SIGTERM (what was printed is flushed first), or when the reader of the
output goes away; 1 when the connection fails or the output cannot be written; 2 on a usage
error; 3 when the application does not offer DebugMessages; 4 on a protocol
error; 5 when the application closes the connection before the handshake,
as Qt's debug server does while another client is connected.)";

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
    const uint number = portPart.toUInt(&ok);
    if (!ok || number == 0 || number > 65535 || hostPart.isEmpty())
        return false;
    *host = hostPart;
    *port = quint16(number);
    return true;
}

int usageError(const QString &message)
{
    std::fprintf(stderr, "qtlogcat: %s\nTry 'qtlogcat --help'.\n", qPrintable(message));
    return LogcatSession::UsageError;
}

int signalPipe[2];

void onSignal(int)
{
    const char byte = 0;
    // Nothing but write() is safe here; the event loop reads it.
    if (write(signalPipe[1], &byte, 1) < 0)
        _exit(LogcatSession::Closed);
}

// SIGINT and SIGTERM end the session as the application's end does, with
// what was printed flushed.
void stopOnSignals(LogcatSession *session)
{
    if (pipe(signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, session);
    QObject::connect(notifier, &QSocketNotifier::activated, session,
                     [session] { session->stop(LogcatSession::Closed); });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
} // namespace

int main(int argc, char *argv[])
{
    // They would shape qtlogcat's own formatting and filtering, before and
    // against --pattern and --rules.
    qunsetenv("QT_MESSAGE_PATTERN");
    qunsetenv("QT_LOGGING_RULES");
    // A reader that goes away (| head) is an ordinary end, seen as EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qtlogcat"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("TARGET"),
                                 QStringLiteral("[HOST:]PORT of the application, or file:PATH"));
    const QCommandLineOption wait(QStringLiteral("wait"),
            QStringLiteral("Keep trying to connect for up to SECONDS while the application is "
                           "not yet listening, or serves another client."),
            QStringLiteral("SECONDS"), QStringLiteral("0"));
    const QCommandLineOption json(QStringLiteral("json"),
            QStringLiteral("Print JSON Lines, one object per message."));
    const QCommandLineOption types(QStringLiteral("type"),
            QStringLiteral("Show only these types: a comma-separated set of debug, info, warning, "
                           "critical, fatal or numeric codes. Repeatable."), QStringLiteral("TYPES"));
    const QCommandLineOption categories(QStringLiteral("category"),
            QStringLiteral("Show only categories matching PATTERN ('*' matches any run of "
                           "characters, as in Qt's logging rules). Repeatable."),
            QStringLiteral("PATTERN"));
    const QCommandLineOption colour(QStringLiteral("color"),
            QStringLiteral("Colour by type: never, always or auto (when standard output is a "
                           "terminal and NO_COLOR is not set)."), QStringLiteral("WHEN"),
            QStringLiteral("auto"));
    const QCommandLineOption pattern(QStringLiteral("pattern"),
            QStringLiteral("Format each message by PATTERN, in QT_MESSAGE_PATTERN syntax (see "
                           "above)."), QStringLiteral("PATTERN"));
    const QCommandLineOption rules(QStringLiteral("rules"),
            QStringLiteral("Show only what RULES enable, in QT_LOGGING_RULES syntax (see above)."),
            QStringLiteral("RULES"));
    const QCommandLineOption grep(QStringLiteral("grep"),
            QStringLiteral("Show only messages whose text matches the regular expression REGEX; "
                           "case-insensitive when REGEX has no upper-case letter."),
            QStringLiteral("REGEX"));
    const QCommandLineOption follow(QStringLiteral("follow"),
            QStringLiteral("When the application ends, wait for it to start again and go on; "
                           "end with Ctrl-C. Waits for the first start too, unless --wait is "
                           "given."));
    parser.addOptions({wait, json, types, categories, colour, pattern, rules, grep, follow});
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usageError(QStringLiteral("give exactly one TARGET"));

    MessageFilter filter;
    for (const QString &list : parser.values(types)) {
        QString error;
        if (!filter.addTypes(list, &error))
            return usageError(error);
    }
    for (const QString &category : parser.values(categories))
        filter.addCategory(category);
    if (parser.isSet(rules))
        filter.setRules(parser.value(rules));
    if (parser.isSet(grep)) {
        QString error;
        if (!filter.setGrep(parser.value(grep), &error))
            return usageError(error);
    }
    if (parser.isSet(json) && parser.isSet(pattern))
        return usageError(QStringLiteral("--json and --pattern cannot be combined"));

    bool useColour = false;
    const QString when = parser.value(colour);
    if (when == QLatin1String("always"))
        useColour = true;
    else if (when == QLatin1String("auto"))
        useColour = isatty(STDOUT_FILENO) && qEnvironmentVariableIsEmpty("NO_COLOR");
    else if (when != QLatin1String("never"))
        return usageError(QStringLiteral("--color takes never, always or auto"));

    bool waitOk = false;
    const double waitSeconds = parser.value(wait).toDouble(&waitOk);
    if (!waitOk || waitSeconds < 0 || waitSeconds > 24 * 3600)
        return usageError(QStringLiteral("--wait takes a number of seconds"));

    MessagePrinter printer(parser.isSet(json) ? MessagePrinter::Json : MessagePrinter::Plain,
                           useColour);
    if (parser.isSet(pattern))
        printer.setPattern(parser.value(pattern));

    const QString targetText = positional.first();
    LogcatSession::Target target;
    if (targetText.startsWith(QLatin1String("file:"))) {
        target.socketPath = targetText.mid(5);
    } else if (!parseTarget(targetText, &target.host, &target.port)) {
        return usageError(
                QStringLiteral("\"%1\" is not [HOST:]PORT or file:PATH").arg(targetText));
    }

    LogcatSession session(filter, printer, stdout, stderr);
    QObject::connect(&session, &LogcatSession::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    session.setFollow(parser.isSet(follow));
    stopOnSignals(&session);
    const bool waitsForever = parser.isSet(follow) && !parser.isSet(wait);
    if (!session.start(target, waitsForever ? -1 : int(waitSeconds * 1000)))
        return LogcatSession::ConnectionFailed;
    return app.exec();
}

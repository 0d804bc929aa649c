// SPDX-License-Identifier: BSD-3-Clause
// qtlogcat: a Qt application's log, live, through the QML debug connector.
#include "logcatsession.h"

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qcoreapplication.h>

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
and the text, with control characters escaped (\n, \xNN).

With --json each message is one JSON object per line, with the fields
timestamp (nanoseconds), type (code), typeName, category, file, line,
function and text; a field that is absent is null. A string that is not valid
UTF-8 is shown with U+FFFD in place of the bad bytes, and its exact bytes are
added as <field>Base64 (e.g. textBase64).

Exit status: 0 when the application closes the connection, 1 when the
connection fails, 2 on a usage error, 3 when the application does not offer
DebugMessages, 4 on a protocol error.)";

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
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qtlogcat"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("TARGET"),
                                 QStringLiteral("[HOST:]PORT of the application, or file:PATH"));
    const QCommandLineOption wait(QStringLiteral("wait"),
            QStringLiteral("Keep trying to connect for up to SECONDS while the application is "
                           "not yet listening."), QStringLiteral("SECONDS"), QStringLiteral("0"));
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
    parser.addOptions({wait, json, types, categories, colour});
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
    for (const QString &pattern : parser.values(categories))
        filter.addCategory(pattern);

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

    const MessagePrinter printer(parser.isSet(json) ? MessagePrinter::Json : MessagePrinter::Plain,
                                 useColour);
    LogcatSession session(filter, printer, stdout, stderr);
    QObject::connect(&session, &LogcatSession::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);

    const QString target = positional.first();
    if (target.startsWith(QLatin1String("file:"))) {
        if (!session.listen(target.mid(5)))
            return LogcatSession::ConnectionFailed;
    } else {
        QString host;
        quint16 port = 0;
        if (!parseTarget(target, &host, &port))
            return usageError(QStringLiteral("\"%1\" is not [HOST:]PORT or file:PATH").arg(target));
        session.connectToHost(host, port, int(waitSeconds * 1000));
    }
    return app.exec();
}

// SPDX-License-Identifier: BSD-3-Clause
#include "reservedport.h"

#include <hostprocess.h>

#include <QtCore/qdatetime.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qtemporarydir.h>
#include <QtTest/QtTest>

#include <csignal>

// qtlogcat against the test host, through Qt's real connector.
class tst_LogcatTool : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order declared. A slot whose name ends in _data is not a
    // test: it fills the table for the slot of the same name without the suffix, which then runs
    // once for each row. Rename the two together, or the test finds no data.
    void rulesReachTheApplication();
    void rulesInForceFromTheFirstMessage();
    void plainLines();
    void jsonLines();
    void filters_data();
    void filters();
    void categoryBytes_data();
    void categoryBytes();
    void patterns_data();
    void patterns();
    void secondClientIsTurnedAway();
    void followsAcrossRestarts_data();
    void followsAcrossRestarts();
    void endsWhenTheReaderGoes_data();
    void endsWhenTheReaderGoes();
    void waitsForTheApplication();
    void localSocketMode();
    void localSocketPathIsNotAFile();
    void serviceNotOffered();
    void usageErrors_data();
    void usageErrors();
    void version();
    void journalExport();
    void journalRuns();
    void historyFromBeforeConnecting_data();
    void historyFromBeforeConnecting();
    void dumpOfTheHistory();

private:
    // What one finished qtlogcat run left behind. The defaults describe a failed run: when the
    // host does not get ready or the tool does not end in time, the struct comes back with status
    // -1 and no lines, so a caller that first compares status with 0 stops there.
    struct Run
    {
        int status = -1;
        // Standard output cut at each newline, the newlines themselves removed. An empty line
        // inside the output stays as an empty element.
        QByteArrayList lines;
        QByteArray errors;
        // Read from the host right after its start. Tests compare it with the pid and the thread
        // id that the tool prints, which are equal for messages from the main thread on Linux.
        qint64 hostPid = 0;
    };
    // Runs qtlogcat against a host that runs the commands (by default, logs
    // the "fields" set) and quits.
    Run runAgainstHost(const QStringList &arguments,
                       const QByteArrayList &commands = {"fields"});
    static QByteArrayList texts(const Run &run);
};

namespace {
// QVERIFY returns from the function it stands in, so a failed start marks the test as failed but
// the caller carries on. LOGCAT has to expand to a string literal, because QStringLiteral puts a
// prefix in front of it.
void startTool(QProcess *tool, const QStringList &arguments)
{
    tool->start(QStringLiteral(LOGCAT), arguments);
    QVERIFY(tool->waitForStarted());
}

// waitForFinished() answers false for a process that has already ended.
bool waitUntilEnded(QProcess *tool)
{
    // The state is tested first so that a tool that ended early counts as ended. Otherwise it gets
    // 15 seconds, and false means that it was still running then, which callers treat as a
    // failure.
    return tool->state() == QProcess::NotRunning || tool->waitForFinished(15000);
}

// Splits into lines without inventing one after the final newline: "a\n\nb\n" gives "a", "" and
// "b", and empty output gives an empty list.
QByteArrayList outputLines(const QByteArray &output)
{
    // split() returns at least one element, even for empty input, so last() below has something to
    // look at.
    QByteArrayList lines = output.split('\n');
    // Just one trailing empty element goes. Removing more would lose real empty lines, such as the
    // blank line that ends an entry in the export output.
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Reading empties the process's buffer, so a second call returns only what came since. Tests call
// it after the tool has ended, to get the output whole.
QByteArrayList outputLines(QProcess *tool)
{
    return outputLines(tool->readAllStandardOutput());
}

// Through Debian's systemd-journal-remote, as a machine collecting logs
// would store the export output: the journal file's path, or empty.
QString importIntoJournal(QTemporaryDir *directory, const QByteArray &exported)
{
    // Given by its full path, since this directory is normally not in PATH.
    const QString remote = QStringLiteral("/lib/systemd/systemd-journal-remote");
    if (!QFile::exists(remote)) {
        // The empty path makes the caller's QVERIFY fail, so a machine without this program fails
        // the journal tests instead of skipping them.
        qWarning("systemd-journal-remote is missing: run scripts/setup");
        return QString();
    }
    QFile file(directory->filePath(QStringLiteral("log.export")));
    // A short write counts as a failure too: a cut-off export could still import, with its last
    // entries missing.
    if (!file.open(QIODevice::WriteOnly) || file.write(exported) != exported.size())
        return QString();
    // Closing writes out what QFile still buffers. The importer is another process and would
    // otherwise read an incomplete file.
    file.close();
    // The journal lies in the caller's temporary directory and is deleted with it, so the
    // QTemporaryDir has to outlive every use of the returned path.
    const QString journal = directory->filePath(QStringLiteral("log.journal"));
    QProcess importer;
    importer.start(remote, {QStringLiteral("--output=") + journal, file.fileName()});
    if (!importer.waitForFinished(30000) || importer.exitCode() != 0) {
        qWarning("systemd-journal-remote: %s", importer.readAllStandardError().constData());
        return QString();
    }
    return journal;
}

// What journalctl shows of the journal file with these arguments.
bool readJournal(const QString &journal, const QStringList &arguments, QByteArray *shown)
{
    // Reads the given file instead of the machine's own journal. The output parameter is set on
    // success only, and a timeout or a non-zero exit code returns false with journalctl's error
    // text in the test log.
    QProcess reader;
    reader.start(QStringLiteral("journalctl"), QStringList{QStringLiteral("--file"), journal} + arguments);
    if (!reader.waitForFinished(30000) || reader.exitCode() != 0) {
        qWarning("journalctl: %s", reader.readAllStandardError().constData());
        return false;
    }
    *shown = reader.readAllStandardOutput();
    return true;
}

// The line without its leading column, which changes from run to run.
QByteArray withoutColumn(const QByteArray &line)
{
    // Skips the padding in front of the column, then cuts through the first space after it. "
    // 0.012 4321 warning  x" becomes "4321 warning  x", and a second call gives "warning  x".
    // Further spaces stay, so the padding after the type can still be compared. Without a space to
    // find, indexOf() gives -1 and the part from position 0 is the whole line.
    int start = 0;
    while (start < line.size() && line.at(start) == ' ')
        ++start;
    return line.mid(line.indexOf(' ', start) + 1);
}
} // namespace

// Starts the host and the tool on one port, waits for READY, feeds the commands to the host and
// ends it with "quit". The tool then ends because its application is gone, and only after that are
// its status and output collected. Each early return leaves status at -1.
tst_LogcatTool::Run tst_LogcatTool::runAgainstHost(const QStringList &arguments,
                                                    const QByteArrayList &commands)
{
    Run run;
    // Kept as a local for the whole function, so that the reservation lasts as long as the two
    // processes use the port.
    const ReservedPort reserved;
    const quint16 port = reserved.number();
    HostProcess host;
    host.start(port);
    run.hostPid = host.processId();
    QProcess tool;
    // --wait lets the tool keep trying until the host listens, so the two starts need no further
    // coordination. The test's own options go before the port, which is the one positional
    // argument.
    startTool(&tool, QStringList{QStringLiteral("--wait"), QStringLiteral("10")} + arguments
                      + QStringList{QString::number(port)});
    // Both error outputs are logged here, since either process can be the reason that the host
    // does not get ready.
    if (!host.waitForLine("READY")) {
        qWarning("host: %s\nqtlogcat: %s", host.standardError().constData(),
                 tool.readAllStandardError().constData());
        return run;
    }
    for (const QByteArray &command : commands)
        host.run(command);
    // Without this the tool would go on waiting for messages and waitUntilEnded() would run into
    // its time limit.
    host.run("quit");
    if (!waitUntilEnded(&tool))
        return run;
    // The exit code means nothing after a crash, so a crash is reported as -1 and cannot pass for
    // success.
    run.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.lines = outputLines(&tool);
    run.errors = tool.readAllStandardError();
    return run;
}

// Checks the default layout in two steps: the columns that differ from run to run by a regular
// expression, the rest of each line exactly. The colour is switched off so that no escape
// sequences get into the comparison.
void tst_LogcatTool::plainLines()
{
    const Run run = runAgainstHost({QStringLiteral("--color=never")});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.errors, QByteArray());
    QCOMPARE(run.lines.size(), 4);
    QByteArrayList rest;
    // The time, then the logging thread: the host logs these on its main
    // thread, whose id is the process's.
    const QRegularExpression columns(QStringLiteral(R"(^ *\d+\.\d{3} +%1 )").arg(run.hostPid));
    for (const QByteArray &line : run.lines) {
        QVERIFY2(columns.match(QString::fromUtf8(line)).hasMatch(), line.constData());
        // Applied twice, first for the time and then for the thread id.
        rest << withoutColumn(withoutColumn(line));
    }
    // The type is padded to nine characters: "warning" has two spaces after it, "critical" one.
    // The location appears only where the message has one, so the info message with its empty
    // category and empty text shrinks to ": ". The line break in the last text is printed as a
    // backslash and an n, which keeps four messages on four lines.
    QCOMPARE(rest, QByteArrayList({
            "warning  host.category host.cpp:42 logFields: hi",
            "debug    default: h\xc3\xa9llo \xe2\x98\xba",
            "info     : ",
            "critical host.critical x.cpp:1 f: second\\nline",
    }));
}

// Values that change from run to run are checked one by one and taken out of the object. What
// remains is compared as a whole, so an unexpected extra key fails the test just as a missing one
// does. A new varying field needs its own take() here.
void tst_LogcatTool::jsonLines()
{
    const Run run = runAgainstHost({QStringLiteral("--json")});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.lines.size(), 4);
    QJsonArray objects;
    for (const QByteArray &line : run.lines) {
        QJsonParseError error;
        // A line that does not parse gives an empty object, and the check of the error right after
        // it reports the reason.
        QJsonObject object = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        // A missing key reads as 0 and fails here as well.
        QVERIFY(object.value(QLatin1String("timestamp")).toDouble() > 0);
        object.remove(QLatin1String("timestamp"));
        // The local time of arrival, in UTC with milliseconds.
        const QString received = object.take(QLatin1String("received")).toString();
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"))
                         .match(received).hasMatch(), qPrintable(received));
        const QDateTime arrival = QDateTime::fromString(received, Qt::ISODateWithMs);
        // A minute of tolerance, in both directions, leaves room for a slow machine while still
        // catching a time in the wrong zone.
        QVERIFY(qAbs(arrival.secsTo(QDateTime::currentDateTimeUtc())) < 60);
        // When it was logged, on our clock: never after it arrived.
        const QString logged = object.take(QLatin1String("logged")).toString();
        const QDateTime loggedTime = QDateTime::fromString(logged, Qt::ISODateWithMs);
        QVERIFY2(loggedTime.isValid() && logged.endsWith(QLatin1Char('Z')), qPrintable(logged));
        QVERIFY2(loggedTime <= arrival && loggedTime.secsTo(arrival) < 60,
                 qPrintable(logged + QStringLiteral(" received ") + received));
        // The tool sees one application in this test, so this is its first run. A missing key
        // would read as 0.
        QCOMPARE(object.take(QLatin1String("run")).toInt(), 1);
        // The host's process and its main thread, which logs these.
        QCOMPARE(object.take(QLatin1String("pid")).toDouble(), double(run.hostPid));
        QCOMPARE(object.take(QLatin1String("appname")).toString(),
                 QStringLiteral("debugmessages_testhost"));
        QCOMPARE(object.take(QLatin1String("threadId")).toDouble(), double(run.hostPid));
        // The pointer differs in every run, so only its form is checked: a string with 0x and
        // lower-case hexadecimal digits.
        const QString thread = object.take(QLatin1String("qthreadptr")).toString();
        QVERIFY2(QRegularExpression(QStringLiteral("^0x[0-9a-f]+$")).match(thread).hasMatch(),
                 qPrintable(thread));
        objects.append(object);
    }
    // Null and the empty string are different results. The debug message below has no file or
    // function and gives null, while the info message has both, but empty, and gives "".
    const QJsonValue null(QJsonValue::Null);
    const auto message = [](int type, const char *name, const QJsonValue &category,
                             const QJsonValue &file, int line, const QJsonValue &function,
                             const QString &text) {
        return QJsonObject{{QStringLiteral("type"), type},
                           {QStringLiteral("typeName"), QLatin1String(name)},
                           {QStringLiteral("category"), category},
                           {QStringLiteral("file"), file},
                           {QStringLiteral("line"), line},
                           {QStringLiteral("function"), function},
                           {QStringLiteral("text"), text}};
    };
    // The numbers are those of QtMsgType, where info is 4 because it stands after fatal, 3. The
    // order is that of logging. Unlike the short output, the text in JSON holds the real line
    // break once parsed.
    QCOMPARE(objects, QJsonArray({
            message(1, "warning", QStringLiteral("host.category"), QStringLiteral("host.cpp"), 42,
                    QStringLiteral("void logFields()"), QStringLiteral("hi")),
            message(0, "debug", QStringLiteral("default"), null, 0, null,
                    QStringLiteral("h\u00e9llo \u263a")),
            message(4, "info", QStringLiteral(""), QStringLiteral(""), -7, QStringLiteral(""),
                    QStringLiteral("")),
            message(2, "critical", QStringLiteral("host.critical"), QStringLiteral("x.cpp"), 1,
                    QStringLiteral("f"), QStringLiteral("second\nline")),
    }));
}

// The text of each line of default output.
QByteArrayList tst_LogcatTool::texts(const Run &run)
{
    QByteArrayList shown;
    // Cuts after the first colon that is followed by a space. In "host.cpp:42 logFields: hi" the
    // colon before 42 does not count, so "hi" is left. A line without such a colon would merely
    // lose its first character, so this suits message lines only.
    for (const QByteArray &line : run.lines)
        shown << line.mid(line.indexOf(": ") + 2);
    return shown;
}

// Each row names options and the texts that should remain of the four "fields" messages, in the
// order logged and not in the order of the options. A list holding one empty text means that the
// info message came through, while an empty list means that nothing did.
void tst_LogcatTool::filters_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArrayList>("texts");

    QTest::newRow("one type") << QStringList{QStringLiteral("--type=info")}
                              << QByteArrayList{""};
    // Types separated by commas and types from a repeated option add up to one set: warning,
    // critical and debug here, which leaves out only the info message.
    QTest::newRow("a set of types, repeated option")
        << QStringList{QStringLiteral("--type=warning,critical"), QStringLiteral("--type=debug")}
        << QByteArrayList{"hi", "h\xc3\xa9llo \xe2\x98\xba", "second\\nline"};
    // A type may be given as its QtMsgType number, and 1 is the warning.
    QTest::newRow("numeric type") << QStringList{QStringLiteral("--type=1")}
                                  << QByteArrayList{"hi"};
    // Severity does not follow the QtMsgType numbers: info is 4 and yet less severe than warning,
    // 1. Comparing the numbers would wrongly let the info message through here.
    QTest::newRow("priority: that type and the more severe ones")
        << QStringList{QStringLiteral("--priority=warning")} << QByteArrayList{"hi", "second\\nline"};
    QTest::newRow("priority info: not debug")
        << QStringList{QStringLiteral("-p"), QStringLiteral("info")}
        << QByteArrayList{"hi", "", "second\\nline"};
    // The two options narrow each other: the priority leaves critical alone, although the set of
    // types would also take the warning and the debug message.
    QTest::newRow("priority with a set of types")
        << QStringList{QStringLiteral("-p"), QStringLiteral("critical"), QStringLiteral("--type=warning,critical,debug")}
        << QByteArrayList{"second\\nline"};
    QTest::newRow("category prefix") << QStringList{QStringLiteral("--category=host.*")}
                                     << QByteArrayList{"hi", "second\\nline"};
    QTest::newRow("categories, repeated")
        << QStringList{QStringLiteral("--category=default"), QStringLiteral("--category=*.critical")}
        << QByteArrayList{"h\xc3\xa9llo \xe2\x98\xba", "second\\nline"};
    // An empty pattern stands for the category with the empty name. It does not mean "no filter".
    QTest::newRow("empty category") << QStringList{QStringLiteral("--category=")}
                                    << QByteArrayList{""};
    QTest::newRow("type and category together")
        << QStringList{QStringLiteral("--category=host.*"), QStringLiteral("--type=critical")}
        << QByteArrayList{"second\\nline"};
    QTest::newRow("grep, upper case: that case only, so nothing")
        << QStringList{QStringLiteral("--grep=H[IÉ]|LINE")} << QByteArrayList{};
    // The text is searched as it was logged, with its real line break. "line$" finds the end of
    // the critical text, and h[ié] finds "hi" and the start of the debug text.
    QTest::newRow("grep, no upper case: case-insensitive")
        << QStringList{QStringLiteral("--grep=h[ié]|line$")}
        << QByteArrayList{"hi", "h\xc3\xa9llo \xe2\x98\xba", "second\\nline"};
    // The S makes the whole expression case-sensitive, so "Second" does not find "second" while
    // "hi" still matches.
    QTest::newRow("grep, an upper-case letter: case-sensitive")
        << QStringList{QStringLiteral("--grep=^(hi|Second)")} << QByteArrayList{"hi"};
    QTest::newRow("grep, a non-ASCII capital: case-sensitive")
        << QStringList{QStringLiteral("--grep=h\u00c9")} << QByteArrayList{};
    // Both conditions have to hold: "hi" contains an i but is a warning, the info text is empty,
    // and only the critical text has an i in "line".
    QTest::newRow("grep with a type")
        << QStringList{QStringLiteral("--grep=i"), QStringLiteral("--type=critical,info")}
        << QByteArrayList{"second\\nline"};

    // Passes --rules and its value as two arguments. filters() looks for an element that is
    // exactly "--rules" and takes the next one as the value, so a row written as --rules=... would
    // not be recognised there.
    const auto rules = [](const char *text) {
        return QStringList{QStringLiteral("--rules"), QString::fromUtf8(text)};
    };
    // The fields set: a warning in host.category, a debug message in
    // default, an info message in the empty category, a critical message
    // in host.critical.
    QTest::newRow("a category off") << rules("host.category=false")
        << QByteArrayList{"h\xc3\xa9llo \xe2\x98\xba", "", "second\\nline"};
    QTest::newRow("one type of a category") << rules("default.debug=false")
        << QByteArrayList{"hi", "", "second\\nline"};
    QTest::newRow("star at the end, one type") << rules("host.*.warning=false")
        << QByteArrayList{"h\xc3\xa9llo \xe2\x98\xba", "", "second\\nline"};
    QTest::newRow("star at the start") << rules("*.critical=false")
        << QByteArrayList{"hi", "h\xc3\xa9llo \xe2\x98\xba", ""};
    // The pattern means "contains ost.c", which fits both host.category and host.critical.
    QTest::newRow("star at both ends") << rules("*ost.c*=false")
        << QByteArrayList{"h\xc3\xa9llo \xe2\x98\xba", ""};
    // The first rule turns both host categories off and the second brings host.category back, so
    // "hi" is shown and the critical message is not. This row separates its rules by a semicolon,
    // the next one by a line break.
    QTest::newRow("later rule wins") << rules("host.*=false;host.category=true")
        << QByteArrayList{"hi", "h\xc3\xa9llo \xe2\x98\xba", ""};
    QTest::newRow("later rule wins, the other way") << rules("host.category=true\nhost.*=false")
        << QByteArrayList{"h\xc3\xa9llo \xe2\x98\xba", ""};
    // As in Qt, a last part that names a type is the type.
    QTest::newRow("host.critical is category host, type critical")
        << rules("host.critical=false") << QByteArrayList{"hi", "h\xc3\xa9llo \xe2\x98\xba", "",
                                                           "second\\nline"};
    QTest::newRow("info off") << rules("*.info=false")
        << QByteArrayList{"hi", "h\xc3\xa9llo \xe2\x98\xba", "second\\nline"};
    QTest::newRow("everything off, one type back") << rules("*=false;*.info=true")
        << QByteArrayList{""};
    // The rules act together with the filters: the options would let the warning and the critical
    // message through, and the rule removes the warning.
    QTest::newRow("with --type and --category")
        << rules("*.warning=false") + QStringList{QStringLiteral("--type=critical,warning"),
                                                 QStringLiteral("--category=host.*")}
        << QByteArrayList{"second\\nline"};
}

void tst_LogcatTool::filters()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArrayList, texts);

    // texts() relies on the short output, and colour codes would end up in what it cuts out.
    const Run run = runAgainstHost(arguments + QStringList{QStringLiteral("--color=never")});
    QCOMPARE(run.status, 0);
    // The application applies the rules too, and says so.
    const int rulesAt = arguments.indexOf(QStringLiteral("--rules"));
    // With rules, the error output has to be exactly the application's confirmation, quoting the
    // rules as they were given. Without rules it has to be empty.
    QCOMPARE(run.errors,
             rulesAt < 0 ? QByteArray()
                         : "qtlogcat: DebugMessages: the client's logging rules are in force: "
                                 + arguments.at(rulesAt + 1).toUtf8() + '\n');
    // Needs the class name in front, because the column fetched above is a local variable also
    // called texts and hides the function.
    QCOMPARE(tst_LogcatTool::texts(run), texts);
}

// Qt keeps qt.* debug off inside the application, before any handler: only
// rules that the application applies can show it.
void tst_LogcatTool::rulesReachTheApplication()
{
    // The second message is the counter-check: qt.other does not match qt.test.*, so its debug
    // message has to stay hidden. Otherwise the test would also pass if all of qt.* had been
    // switched on. The cat output prints the bare text, so the lines can be compared as they are.
    const Run run = runAgainstHost({QStringLiteral("--rules"), QStringLiteral("qt.test.*=true"),
                                    QStringLiteral("-o"), QStringLiteral("cat")},
                                   {"log-category qt.test.one 0 shown-by-the-request",
                                    "log-category qt.other 0 not-shown"});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.lines, QByteArrayList{"shown-by-the-request"});
}

// An application that logs in a category only our rules enable as soon as
// the hello releases it: the request goes with the hello, and every message
// arrives, with its thread.
void tst_LogcatTool::rulesInForceFromTheFirstMessage()
{
    // Repeated because the order of the request and the first messages is a matter of timing. A
    // single round could pass by luck.
    for (int round = 0; round < 10; ++round) {
        const ReservedPort reserved;
        const quint16 port = reserved.number();
        HostProcess host;
        // "block" holds the application until a client has connected, and the two messages follow
        // at once. If the rules took effect any later, "at-once 0" would be missing below.
        host.startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages")
                               .arg(port),
                       {QStringLiteral("--log-at-once"), QStringLiteral("qt.custom"),
                        QStringLiteral("2")});
        // On Linux the main thread's id is the process's.
        const QByteArray mainThread = QByteArray::number(host.processId());
        QProcess tool;
        startTool(&tool, {QStringLiteral("--wait"), QStringLiteral("10"), QStringLiteral("--rules"),
                          QStringLiteral("qt.custom.debug=true"), QStringLiteral("--pattern"),
                          QStringLiteral("%{threadid} %{message}"), QString::number(port)});
        QVERIFY2(host.waitForLine("READY"), host.standardError().constData());
        host.run("quit");
        QVERIFY(waitUntilEnded(&tool));
        // An exact comparison: a lost message, a further one or a different thread id fails it.
        QCOMPARE(outputLines(&tool),
                 (QByteArrayList{mainThread + " at-once 0", mainThread + " at-once 1"}));
    }
}

// The three messages come from categoryBytes(): "watched" in a category starting with a small u
// umlaut, "other" in a plain one, and "upper" in one starting with the capital umlaut. Patterns
// arrive as command-line text and categories as UTF-8 bytes, and the two have to match.
void tst_LogcatTool::categoryBytes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArrayList>("texts");

    QTest::newRow("--category, non-ASCII")
        << QStringList{QStringLiteral("--category=app.\u00fcber*")} << QByteArrayList{"watched"};
    // The capital and the small umlaut are different letters here: unlike --grep, a category
    // pattern without capitals does not ignore case, and one with a capital finds just "upper".
    QTest::newRow("--category, case matters")
        << QStringList{QStringLiteral("--category=app.\u00dcber")} << QByteArrayList{"upper"};
    QTest::newRow("--rules, non-ASCII off")
        << QStringList{QStringLiteral("--rules=app.\u00fcber*=false")}
        << QByteArrayList{"other", "upper"};
    // The first rule switches everything off. The second brings back warnings alone, which is
    // enough because the host's log-in command logs a warning.
    QTest::newRow("--rules, only the non-ASCII one")
        << QStringList{QStringLiteral("--rules=*=false;app.\u00fcberwachung.warning=true")}
        << QByteArrayList{"watched"};
}

void tst_LogcatTool::categoryBytes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArrayList, texts);

    // The string literals are split after the escapes on purpose. A hexadecimal escape takes in
    // every hexadecimal digit that follows, so "\xbcbe" would be read as one number, the b and e
    // of the name included.
    const Run run = runAgainstHost(arguments + QStringList{QStringLiteral("--color=never")},
                                   {"log-in app.\xc3\xbc" "berwachung watched",
                                    "log-in app.other other", "log-in app.\xc3\x9c" "ber upper"});
    QCOMPARE(run.status, 0);
    QCOMPARE(tst_LogcatTool::texts(run), texts);
}

void tst_LogcatTool::patterns_data()
{
    QTest::addColumn<QString>("pattern");
    // Regular expressions, one for each line of the fields set.
    QTest::addColumn<QStringList>("lines");

    // Turns literal lines into expressions that match just themselves. The brackets and bars in
    // the rows below would otherwise act as regular expression syntax.
    const auto exactly = [](const QByteArrayList &lines) {
        QStringList expressions;
        for (const QByteArray &line : lines)
            expressions << QRegularExpression::escape(QString::fromUtf8(line));
        return expressions;
    };
    // A pattern prints the line break of the critical text as it is, so that message takes two
    // lines and the four messages give five.
    QTest::newRow("type and message") << QStringLiteral("%{type}: %{message}")
        << exactly({"warning: hi", "debug: h\xc3\xa9llo \xe2\x98\xba", "info: ",
                    "critical: second", "line"});
    // A missing category, file or function prints as "default" or "unknown", an empty one as
    // nothing. The function loses its return type and parentheses: "void logFields()" becomes
    // "logFields".
    QTest::newRow("the context, as Qt writes it")
        << QStringLiteral("%{category}|%{file}|%{line}|%{function}")
        << exactly({"host.category|host.cpp|42|logFields", "default|unknown|0|unknown",
                    "||-7|", "host.critical|x.cpp|1|f"});
    // if-category is about the category being other than "default". The empty category therefore
    // counts as one and prints "[] ", while the debug message in default has no brackets.
    QTest::newRow("conditional blocks")
        << QStringLiteral("%{if-debug}D%{endif}%{if-info}I%{endif}%{if-warning}W%{endif}"
                          "%{if-critical}C%{endif}%{if-fatal}F%{endif}"
                          "%{if-category}[%{category}] %{endif}%{message}")
        << exactly({"W[host.category] hi", "Dh\xc3\xa9llo \xe2\x98\xba", "I[] ",
                    "C[host.critical] second", "line"});
    // As the application tells them, its main thread logging these; what
    // would describe qtlogcat's own process prints nothing. PID stands for
    // the host's process id.
    const QString process = QStringLiteral(R"(<PID PID 0x[0-9a-f]+ debugmessages_testhost\|>)");
    // The id appears twice in the expected text, as process id and as main thread id. The info
    // message has no text, so its line ends with the closing bracket.
    QTest::newRow("placeholders of the logging process")
        << QStringLiteral("<%{pid} %{threadid} %{qthreadptr} %{appname}|%{time boot}"
                          "%{backtrace depth=2 separator=\"|\"}>%{message}")
        << QStringList{process + QStringLiteral("hi"),
                       process + QStringLiteral("h\u00e9llo \u263a"), process,
                       process + QStringLiteral("second"), QStringLiteral("line")};
    // Carries its own ^, to which patterns() adds another. Two anchors at the same place match the
    // same as one.
    const QString processTime = QStringLiteral(R"(^ *\d+\.\d{3} )");
    QTest::newRow("time process: the message's timestamp")
        << QStringLiteral("%{time process} %{message}")
        << QStringList{processTime + QStringLiteral("hi$"),
                       processTime + QStringLiteral("h\u00e9llo \u263a$"),
                       processTime + QStringLiteral("$"),
                       processTime + QStringLiteral("second$"), QStringLiteral("line")};
    const QString year = QString::number(QDate::currentDate().year());
    // The message text is not part of this pattern, so the critical message takes a single line
    // and there are four in all. Its conditional block also shows the form of a plain %{time}.
    QTest::newRow("time: the local time it was logged")
        << QStringLiteral("%{time yyyy}|%{if-critical}%{time}%{endif}")
        << QStringList{year + QStringLiteral("\\|$"), year + QStringLiteral("\\|$"),
                       year + QStringLiteral("\\|$"),
                       year + QStringLiteral(R"(\|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$)")};
}

void tst_LogcatTool::patterns()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, lines);

    const Run run = runAgainstHost({QStringLiteral("--pattern"), pattern});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.errors, QByteArray());
    // Compared first, since the loop takes both lists by the same index.
    QCOMPARE(run.lines.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i) {
        // PID can be filled in only now, because the rows are built before the host exists. The
        // element is copied as replace() changes its string in place. The anchors are added
        // without a group around the expression, so a row with an unescaped bar at its top level
        // would have to bring its own parentheses.
        const QRegularExpression expected(
                QLatin1Char('^')
                + QString(lines.at(i)).replace(QStringLiteral("PID"), QString::number(run.hostPid))
                + QLatin1Char('$'));
        QVERIFY2(expected.match(QString::fromUtf8(run.lines.at(i))).hasMatch(),
                 qPrintable(QString::fromUtf8(run.lines.at(i)) + QStringLiteral(" ~ ")
                            + expected.pattern()));
    }
}

void tst_LogcatTool::secondClientIsTurnedAway()
{
    const ReservedPort reserved;
    const quint16 port = reserved.number();
    HostProcess host;
    host.start(port);
    QProcess first;
    startTool(&first, {QStringLiteral("--wait"), QStringLiteral("10"), QString::number(port)});
    // The first tool has to hold the connection before the second one tries, or the two could swap
    // roles.
    QVERIFY(host.waitForLine("READY"));

    // Qt's debug server serves one client and closes any other before its
    // hello: a failure, with its likely cause, never a silent success.
    QProcess second;
    startTool(&second, {QString::number(port)});
    QVERIFY(waitUntilEnded(&second));
    // This failure has a status of its own, apart from 1 for an unusable socket path, 2 for wrong
    // usage and 3 for an application without debug services.
    QCOMPARE(second.exitCode(), 5);
    const QByteArray errors = second.readAllStandardError();
    QVERIFY2(errors.contains("another client is probably connected"), errors.constData());

    // The refused client must not have disturbed the first one: it still receives a message and
    // ends normally.
    host.run("log still-here");
    host.run("quit");
    QVERIFY(waitUntilEnded(&first));
    QCOMPARE(first.exitCode(), 0);
    QVERIFY(first.readAllStandardOutput().contains("still-here"));
}

void tst_LogcatTool::followsAcrossRestarts_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("json");
    QTest::newRow("short output, ended by SIGINT") << int(SIGINT) << false;
    QTest::newRow("JSON, ended by SIGTERM") << int(SIGTERM) << true;
}

void tst_LogcatTool::followsAcrossRestarts()
{
    QFETCH(int, signal);
    QFETCH(bool, json);

    // Reserved outside the loop, since both hosts have to appear on the same port for the tool to
    // find the second.
    const ReservedPort reserved;
    const quint16 port = reserved.number();
    QProcess tool;
    // Started before the application: --follow waits for it.
    startTool(&tool, QStringList{QStringLiteral("--follow"), QStringLiteral("--color=never"),
                                 QString::number(port)}
                      + (json ? QStringList{QStringLiteral("--json")} : QStringList()));
    QByteArray output;
    for (const QByteArray &run : {QByteArray("first"), QByteArray("second")}) {
        HostProcess host;
        host.start(port);
        QVERIFY2(host.waitForLine("READY"), host.standardError().constData());
        host.run("log " + run);
        // The expression is evaluated again and again, and each read returns only new bytes. They
        // are appended, so output from earlier reads is kept and a text that arrives in two pieces
        // is still found.
        QTRY_VERIFY_WITH_TIMEOUT((output += tool.readAllStandardOutput()).contains(run), 10000);
        host.run("quit");
        // The first host has to be gone before the next one can listen on this port.
        QVERIFY(host.waitForExit());
        // The end of the application must not end the tool under --follow.
        QCOMPARE(tool.state(), QProcess::Running);
    }
    ::kill(pid_t(tool.processId()), signal);
    QVERIFY(waitUntilEnded(&tool));
    // A process killed by the signal's default action would be reported as a crash, so this shows
    // that the tool handles the signal and exits by itself.
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tool.exitCode(), 0);
    output += tool.readAllStandardOutput();
    const QByteArrayList lines = outputLines(output);
    if (json) {
        // Each message says which run of the application it came from.
        QCOMPARE(lines.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QJsonObject message = QJsonDocument::fromJson(lines.at(i)).object();
            QCOMPARE(message.value(QLatin1String("text")).toString(),
                     QLatin1String(i == 0 ? "first" : "second"));
            QCOMPARE(message.value(QLatin1String("run")).toInt(), i + 1);
        }
    } else {
        // The new run shows in the output itself, on a line of its own.
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines.at(0).endsWith(" default: first"), lines.at(0).constData());
        QCOMPARE(lines.at(1), QByteArray("-- the application started again: run 2 --"));
        QVERIFY2(lines.at(2).endsWith(" default: second"), lines.at(2).constData());
    }
    // It says that it waits: before the first run, and again after each
    // run unless the application was back (or the signal came) before
    // qtlogcat tried again.
    const QByteArrayList errors = outputLines(tool.readAllStandardError());
    // One notice before the first run is certain. Each of the two runs can add one more after it,
    // which gives the limit of three.
    QVERIFY2(errors.size() >= 1 && errors.size() <= 3, errors.join('\n').constData());
    for (const QByteArray &line : errors)
        QCOMPARE(line, "qtlogcat: waiting for the application at 127.0.0.1:" + QByteArray::number(port));
}

// The rows differ in how the tool can notice. In a burst its next write to the closed pipe fails,
// while in the idle case nothing is left to write, so it has to learn of the closed pipe in
// another way.
void tst_LogcatTool::endsWhenTheReaderGoes_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("during a burst") << QByteArray("burst 100000");
    QTest::newRow("while the application is idle") << QByteArray("log one");
}

void tst_LogcatTool::endsWhenTheReaderGoes()
{
    QFETCH(QByteArray, command);

    const ReservedPort reserved;
    const quint16 port = reserved.number();
    HostProcess host;
    host.startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages").arg(port),
                   {QStringLiteral("--count-only")});
    QProcess pipeline;
    // head ends after one line and so closes the pipe. The shell would report head's status, so
    // the command passes on the tool's own through PIPESTATUS, which is an array of bash and not
    // found in a plain sh.
    pipeline.start(QStringLiteral("bash"),
                   {QStringLiteral("-c"),
                    QStringLiteral("'%1' --wait 10 %2 | head -1; exit ${PIPESTATUS[0]}")
                            .arg(QStringLiteral(LOGCAT))
                            .arg(port)});
    QVERIFY(host.waitForLine("READY"));
    host.run(command, 60000);
    QVERIFY(waitUntilEnded(&pipeline));
    QCOMPARE(pipeline.exitCode(), 0);
    QCOMPARE(outputLines(&pipeline).size(), 1);
    // A reader that leaves is a normal end: no complaint about a broken pipe, and status 0 above.
    QCOMPARE(pipeline.readAllStandardError(), QByteArray());
    // Gone while the application still runs, without waiting for its next
    // message or its end.
    QVERIFY(host.isRunning());
}

void tst_LogcatTool::waitsForTheApplication()
{
    const ReservedPort reserved;
    const quint16 port = reserved.number();
    QProcess tool;
    startTool(&tool, {QStringLiteral("--wait"), QStringLiteral("20"), QString::number(port)});
    // Refused a few times before the application listens.
    QTest::qWait(700);
    // A tool that gave up at the first refused connection would have ended by now.
    QCOMPARE(tool.state(), QProcess::Running);

    HostProcess host;
    host.start(port);
    QVERIFY(host.waitForLine("READY"));
    host.run("log late");
    host.run("quit");
    QVERIFY(waitUntilEnded(&tool));
    QCOMPARE(tool.exitCode(), 0);
    const QByteArrayList lines = outputLines(&tool);
    QCOMPARE(lines.size(), 1);
    // The host's log command gives a warning in the default category, without a location. Only the
    // end of the line is compared, as time and thread differ in each run.
    QVERIFY2(lines.first().endsWith("warning  default: late"), lines.first().constData());
}

void tst_LogcatTool::localSocketMode()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString socket = directory.filePath(QStringLiteral("debug.socket"));
    QProcess tool;
    startTool(&tool, {QStringLiteral("--json"), QStringLiteral("file:") + socket});
    // With file: the roles are reversed: the tool creates the socket and the application connects
    // to it. The host must not start before the socket exists.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 10000);

    HostProcess host;
    host.startWith(QStringLiteral("file:%1,block,services:DebugMessages").arg(socket));
    QVERIFY2(host.waitForLine("READY"), host.standardError().constData());
    host.run("log local");
    host.run("quit");
    QVERIFY(waitUntilEnded(&tool));
    QCOMPARE(tool.exitCode(), 0);
    const QByteArrayList lines = outputLines(&tool);
    // The connector logs that it connects, and in this mode that already
    // comes through.
    QVERIFY(!lines.isEmpty());
    // The last line is the one logged by the test. Lines before it, if there are any, come from
    // the connector, and their number is not checked.
    const QJsonObject message = QJsonDocument::fromJson(lines.last()).object();
    QCOMPARE(message.value(QLatin1String("text")).toString(), QStringLiteral("local"));
}

void tst_LogcatTool::localSocketPathIsNotAFile()
{
    // A path that names an ordinary file must not be taken over, or deleted.
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("notes.txt"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("keep me");
    file.close();

    QProcess tool;
    startTool(&tool, {QStringLiteral("file:") + path});
    QVERIFY(waitUntilEnded(&tool));
    // The tool has to refuse at once, without waiting for an application.
    QCOMPARE(tool.exitCode(), 1);
    QVERIFY(tool.readAllStandardError().contains("exists and is not a socket"));
    // Opening for reading does not create a file, so this fails if the tool deleted it, and the
    // comparison after it fails if the content was changed.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep me"));
}

void tst_LogcatTool::serviceNotOffered()
{
    // A connector asked for a service no plugin provides offers nothing.
    const ReservedPort reserved;
    const quint16 port = reserved.number();
    HostProcess host;
    host.start(port, QStringLiteral("NoSuchService"));
    QProcess tool;
    startTool(&tool, {QStringLiteral("--wait"), QStringLiteral("10"), QString::number(port)});
    // READY is not awaited here: the tool has to end by itself as soon as it learns that nothing
    // is on offer, well within its 15 seconds.
    QVERIFY(waitUntilEnded(&tool));
    QCOMPARE(tool.exitCode(), 3);
    QVERIFY(tool.readAllStandardError().contains("offers no debug services"));
}

// Each row holds the arguments and a piece of the expected error text. Most rows end with the
// target "1", so that the missing target is not what gets reported.
void tst_LogcatTool::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("error");

    QTest::newRow("no target") << QStringList() << QByteArray("exactly one TARGET");
    // The port is above 65535, the highest there is.
    QTest::newRow("bad port") << QStringList{QStringLiteral("host:99999")}
                              << QByteArray("is not [HOST:]PORT");
    QTest::newRow("file: without a path") << QStringList{QStringLiteral("file:")}
                                          << QByteArray("\"file:\" is not [HOST:]PORT or file:PATH");
    QTest::newRow("unknown type") << QStringList{QStringLiteral("--type=loud"), QStringLiteral("1")}
                                  << QByteArray("unknown message type \"loud\"");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus"), QStringLiteral("1")}
                                    << QByteArray("Unknown option 'bogus'");
    // The option stands last, after the target, so that no argument is left to serve as its value.
    QTest::newRow("option without its value") << QStringList{QStringLiteral("1"), QStringLiteral("--pattern")}
                                              << QByteArray("Missing value after '--pattern'");
    QTest::newRow("unknown priority") << QStringList{QStringLiteral("-p"), QStringLiteral("loud"), QStringLiteral("1")}
                                      << QByteArray("unknown priority \"loud\"");
    // Numeric priorities are the syslog levels, 0 to 7.
    QTest::newRow("priority above 7") << QStringList{QStringLiteral("-p"), QStringLiteral("8"), QStringLiteral("1")}
                                      << QByteArray("unknown priority \"8\"");
    QTest::newRow("priority range without its end")
        << QStringList{QStringLiteral("-p"), QStringLiteral("3.."), QStringLiteral("1")}
        << QByteArray("unknown priority \"3..\"");
    QTest::newRow("priority range of an unknown level")
        << QStringList{QStringLiteral("-p"), QStringLiteral("err..loud"), QStringLiteral("1")}
        << QByteArray("unknown priority \"err..loud\"");
    QTest::newRow("unknown output") << QStringList{QStringLiteral("--output=xml"), QStringLiteral("1")}
                                    << QByteArray("--output takes short, json, export or cat");
    // --json is the same choice as --output=json, and the message uses the long form.
    QTest::newRow("pattern with JSON")
        << QStringList{QStringLiteral("--json"), QStringLiteral("--pattern=%{message}"), QStringLiteral("1")}
        << QByteArray("--pattern and --output=json cannot be combined");
    // Options that shape another output than the one asked for.
    QTest::newRow("colour with a pattern")
        << QStringList{QStringLiteral("--color=always"), QStringLiteral("--pattern=%{message}"), QStringLiteral("1")}
        << QByteArray("--color=always colours the short output only, not --pattern");
    QTest::newRow("colour with JSON")
        << QStringList{QStringLiteral("--json"), QStringLiteral("--color=always"), QStringLiteral("1")}
        << QByteArray("--color=always colours the short output only, not --output=json");
    QTest::newRow("colour with the text alone")
        << QStringList{QStringLiteral("-o"), QStringLiteral("cat"), QStringLiteral("--color=always"), QStringLiteral("1")}
        << QByteArray("not --output=cat");
    QTest::newRow("time with a pattern")
        << QStringList{QStringLiteral("--time=logged"), QStringLiteral("--pattern=%{message}"), QStringLiteral("1")}
        << QByteArray("--time sets the short output's time column, which --pattern does not have (use %{time}");
    QTest::newRow("time with the export")
        << QStringList{QStringLiteral("--time=relative"), QStringLiteral("-o"), QStringLiteral("export"), QStringLiteral("1")}
        << QByteArray("which --output=export does not have");
    QTest::newRow("identifier without the export")
        << QStringList{QStringLiteral("--identifier=app"), QStringLiteral("1")}
        << QByteArray("--identifier names the application in the export output only, not in --output=short");
    QTest::newRow("identifier with JSON")
        << QStringList{QStringLiteral("--identifier=app"), QStringLiteral("--json"), QStringLiteral("1")}
        << QByteArray("not in --output=json");
    QTest::newRow("bad time") << QStringList{QStringLiteral("--time=boot"), QStringLiteral("1")}
                              << QByteArray("--time takes relative or logged");
    QTest::newRow("bad colour") << QStringList{QStringLiteral("--color=sometimes"),
                                               QStringLiteral("1")}
                                << QByteArray("--color takes");
    // The value is an argument of its own that starts with a dash. It has to be taken as the value
    // of -n and refused as a number, not read as an option.
    QTest::newRow("lines, negative") << QStringList{QStringLiteral("-n"), QStringLiteral("-1"),
                                                    QStringLiteral("1")}
                                     << QByteArray("--lines takes a number of messages, 0 or more");
    QTest::newRow("lines, not a number") << QStringList{QStringLiteral("--lines=5x"),
                                                        QStringLiteral("1")}
                                         << QByteArray("--lines takes a number");
    // A sign is refused even where the number itself would be allowed.
    QTest::newRow("lines, signed") << QStringList{QStringLiteral("--lines=+5"), QStringLiteral("1")}
                                   << QByteArray("--lines takes a number");
    QTest::newRow("lines, empty") << QStringList{QStringLiteral("--lines="), QStringLiteral("1")}
                                  << QByteArray("--lines takes a number");
    QTest::newRow("dump and follow")
        << QStringList{QStringLiteral("-d"), QStringLiteral("--follow"), QStringLiteral("1")}
        << QByteArray("--dump ends once the history is printed, --follow never ends");
}

// No host is started: the arguments have to be rejected before any attempt to connect, and every
// row ends with status 2.
void tst_LogcatTool::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, error);

    QProcess tool;
    startTool(&tool, arguments);
    QVERIFY(waitUntilEnded(&tool));
    QCOMPARE(tool.exitCode(), 2);
    const QByteArray errors = tool.readAllStandardError();
    QVERIFY2(errors.contains(error), errors.constData());
}

void tst_LogcatTool::version()
{
    QProcess tool;
    startTool(&tool, {QStringLiteral("--version")});
    QVERIFY(waitUntilEnded(&tool));
    QCOMPARE(tool.exitCode(), 0);
    // The literals around the version are joined by the compiler, so QTLOGCAT_VERSION has to be a
    // string literal. The output is compared whole, including its single newline.
    QCOMPARE(tool.readAllStandardOutput(), QByteArray("qtlogcat " QTLOGCAT_VERSION "\n"));
}

void tst_LogcatTool::journalExport()
{
    // Into a journal file through Debian's systemd-journal-remote, and back
    // through journalctl: what a machine collecting logs would store.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const Run run = runAgainstHost({QStringLiteral("--output=export"),
                                    QStringLiteral("--identifier=h\u00f6st")});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.errors, QByteArray());
    QTemporaryDir directory;
    // outputLines() removed one newline, and joining and adding it again restores the exact bytes.
    // Export entries end with a blank line, so without it the last entry would be incomplete.
    const QString journal = importIntoJournal(&directory, run.lines.join('\n') + '\n');
    QVERIFY(!journal.isEmpty());
    QByteArray read;
    QVERIFY(readJournal(journal, {QStringLiteral("-o"), QStringLiteral("json")}, &read));

    // The order matters: the expected lists below give their values in the same order.
    const QStringList fields = {QStringLiteral("MESSAGE"), QStringLiteral("PRIORITY"),
                                QStringLiteral("CODE_FILE"), QStringLiteral("CODE_LINE"),
                                QStringLiteral("CODE_FUNC"), QStringLiteral("QT_CATEGORY"),
                                QStringLiteral("SYSLOG_IDENTIFIER")};
    // Each entry as the list of those fields, "-" for one that is absent.
    const auto entry = [](const QStringList &values) { return values; };
    // The second value is the syslog level: warning 4, debug 7, info 6 and critical 2. The debug
    // message has no file or function, so its three code fields are absent, whereas the info
    // message keeps empty fields and its line of -7.
    const QList<QStringList> expected = {
        entry({QStringLiteral("hi"), QStringLiteral("4"), QStringLiteral("host.cpp"),
               QStringLiteral("42"), QStringLiteral("void logFields()"),
               QStringLiteral("host.category"), QStringLiteral("h\u00f6st")}),
        entry({QStringLiteral("h\u00e9llo \u263a"), QStringLiteral("7"), QStringLiteral("-"),
               QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("default"),
               QStringLiteral("h\u00f6st")}),
        entry({QString(), QStringLiteral("6"), QString(), QStringLiteral("-7"), QString(),
               QString(), QStringLiteral("h\u00f6st")}),
        entry({QStringLiteral("second\nline"), QStringLiteral("2"), QStringLiteral("x.cpp"),
               QStringLiteral("1"), QStringLiteral("f"), QStringLiteral("host.critical"),
               QStringLiteral("h\u00f6st")}),
    };
    QList<QStringList> stored;
    qint64 previousTimestamp = -1;
    for (const QByteArray &line : outputLines(read)) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        QStringList values;
        // The fallback "-" is used only if the field is missing, so an empty field stays an empty
        // string and the two can be told apart.
        for (const QString &field : fields)
            values << object.value(field).toString(QStringLiteral("-"));
        stored << values;
        // Logged on our clock, in microseconds, and the service's own
        // timestamp in nanoseconds, in order.
        const qint64 realtime = object.value(QLatin1String("__REALTIME_TIMESTAMP")).toString().toLongLong();
        // Dividing the microseconds by 1000 gives milliseconds, as in "before". One second is
        // allowed below the start, and nothing above the present.
        QVERIFY2(realtime / 1000 >= before - 1000 && realtime / 1000 <= QDateTime::currentMSecsSinceEpoch(),
                 line.constData());
        const qint64 timestamp = object.value(QLatin1String("QT_TIMESTAMP")).toString().toLongLong();
        // Strictly rising, so two entries with the same timestamp fail. Starting from -1 lets the
        // first entry pass with any value from 0 up.
        QVERIFY2(timestamp > previousTimestamp, line.constData());
        previousTimestamp = timestamp;
    }
    QCOMPARE(stored, expected);
}

void tst_LogcatTool::journalRuns()
{
    // Each run of the application is a boot of its own in the journal, so
    // that journalctl -b shows the last run and -b -1 the one before.
    const ReservedPort reserved;
    const quint16 port = reserved.number();
    QProcess tool;
    startTool(&tool, {QStringLiteral("--follow"), QStringLiteral("-o"), QStringLiteral("export"),
                      QString::number(port)});
    QByteArray exported;
    for (const QByteArray &run : {QByteArray("first"), QByteArray("second")}) {
        HostProcess host;
        host.start(port);
        QVERIFY2(host.waitForLine("READY"), host.standardError().constData());
        // Logged last, so once it has arrived the first message has too. Waiting for the run's
        // name alone could stop after the first message, and quitting then might come before the
        // second was checked.
        const QByteArray again = run + "-again";
        host.run("log " + run);
        host.run("log " + again);
        QTRY_VERIFY_WITH_TIMEOUT((exported += tool.readAllStandardOutput()).contains(again), 10000);
        host.run("quit");
        QVERIFY(host.waitForExit());
    }
    ::kill(pid_t(tool.processId()), SIGINT);
    QVERIFY(waitUntilEnded(&tool));
    QCOMPARE(tool.exitCode(), 0);
    exported += tool.readAllStandardOutput();

    QTemporaryDir directory;
    // Both runs go into one journal file, since the export output went on across the restart in a
    // single stream.
    const QString journal = importIntoJournal(&directory, exported);
    QVERIFY(!journal.isEmpty());
    QByteArray boots;
    QVERIFY(readJournal(journal, {QStringLiteral("--list-boots")}, &boots));
    QCOMPARE(outputLines(boots).size(), 3); // a heading, and a line for each run
    // QVERIFY cannot be used in here, as it returns without a value. A failed journalctl gives a
    // list that matches no expected one, so the comparison outside fails and shows the reason.
    const auto messages = [&](const QStringList &arguments) {
        QByteArray shown;
        if (!readJournal(journal, arguments + QStringList{QStringLiteral("-o"), QStringLiteral("cat")},
                         &shown))
            return QByteArrayList{"journalctl failed"};
        return outputLines(shown);
    };
    QCOMPARE(messages({QStringLiteral("-b")}), QByteArrayList({"second", "second-again"}));
    QCOMPARE(messages({QStringLiteral("-b"), QStringLiteral("-1")}),
             QByteArrayList({"first", "first-again"}));
    // Within a run, the monotonic clock is the service's: in order, and
    // beside the message's own timestamp.
    QByteArray json;
    QVERIFY(readJournal(journal, {QStringLiteral("-o"), QStringLiteral("json")}, &json));
    const QByteArrayList entries = outputLines(json);
    // Two messages from each of the two runs.
    QCOMPARE(entries.size(), 4);
    for (const QByteArray &line : entries) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        const qint64 monotonic = entry.value(QLatin1String("__MONOTONIC_TIMESTAMP")).toString().toLongLong();
        const qint64 timestamp = entry.value(QLatin1String("QT_TIMESTAMP")).toString().toLongLong();
        // The journal's value is in microseconds and the message's in nanoseconds, so 1234567
        // there has to be 1234 here. The division drops the remainder.
        QVERIFY2(monotonic > 0 && monotonic == timestamp / 1000, line.constData());
    }
}

namespace {
// A host that does not wait for a client, keeping a history, which has
// logged before-one and before-two by the time it returns.
bool startWithHistory(HostProcess *host, quint16 port)
{
    // Set before the start, because a process receives its environment when it is started.
    host->setEnvironmentVariable(QStringLiteral("QT_DEBUGMESSAGES_HISTORY"), QStringLiteral("64K"));
    // Without "block", unlike the other hosts set up here with a full connector string, so the
    // application gets to READY and logs with no client present.
    host->startWith(QStringLiteral("port:%1,host:127.0.0.1,services:DebugMessages").arg(port));
    // The chain stops at the first step that fails and keeps the order: both messages are logged
    // after READY and one after the other.
    return host->waitForLine("READY") && host->run("log before-one") && host->run("log before-two");
}

// The text of each message of the short output, and the lines of its own
// as they are.
QByteArrayList textsAndMarks(const QByteArray &output)
{
    QByteArrayList shown;
    // The tool's own lines start with two dashes, where a message line starts with its time
    // column. They have to be kept whole: "-- 2 messages from before qtlogcat connected --" has no
    // colon to cut after and would lose its first dash.
    for (const QByteArray &line : outputLines(output))
        shown << (line.startsWith("--") ? line : line.mid(line.indexOf(": ") + 2));
    return shown;
}
} // namespace

void tst_LogcatTool::historyFromBeforeConnecting_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArrayList>("shown");

    // The grep leaves out what Qt's connector logs itself as it starts.
    const QStringList ours = {QStringLiteral("--grep"), QStringLiteral("^(before|after)")};
    // The number in the closing line counts the messages printed, not all those kept: what the
    // grep leaves out is not included.
    QTest::newRow("the history, its end, then live")
        << ours << QByteArrayList{"before-one", "before-two",
                                  "-- 2 messages from before qtlogcat connected --", "after"};
    // -n keeps the newest messages of the history, so before-one is dropped. It does not limit
    // what comes live afterwards.
    QTest::newRow("-n 1") << QStringList{QStringLiteral("-n"), QStringLiteral("1")} + ours
                          << QByteArrayList{"before-two",
                                            "-- 1 messages from before qtlogcat connected --",
                                            "after"};
}

// Through Qt's real connector: what the application logged before
// qtlogcat came, then what it logs while qtlogcat reads.
void tst_LogcatTool::historyFromBeforeConnecting()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArrayList, shown);

    const ReservedPort reserved;
    HostProcess host;
    QVERIFY2(startWithHistory(&host, reserved.number()), host.standardError().constData());
    QProcess tool;
    startTool(&tool, arguments + QStringList{QString::number(reserved.number())});
    QByteArray output;
    // "after" may be logged only once the closing line of the history is out. Logged earlier, it
    // could become part of the history and be counted there.
    QTRY_VERIFY_WITH_TIMEOUT((output += tool.readAllStandardOutput()).contains("qtlogcat connected"),
                             10000);
    host.run("log after");
    host.run("quit");
    QVERIFY(waitUntilEnded(&tool));
    QCOMPARE(tool.exitCode(), 0);
    output += tool.readAllStandardOutput();
    QCOMPARE(textsAndMarks(output), shown);
}

void tst_LogcatTool::dumpOfTheHistory()
{
    const ReservedPort reserved;
    HostProcess host;
    QVERIFY2(startWithHistory(&host, reserved.number()), host.standardError().constData());
    QProcess tool;
    // No --wait is needed, since the host was ready before the tool started.
    startTool(&tool, {QStringLiteral("-d"), QStringLiteral("--grep"), QStringLiteral("^before"),
                      QString::number(reserved.number())});
    // It ends by itself while the application runs on.
    QVERIFY(waitUntilEnded(&tool));
    QCOMPARE(tool.readAllStandardError(), QByteArray());
    QCOMPARE(tool.exitCode(), 0);
    // The closing line of the history is printed in a dump as well, as its last line.
    QCOMPARE(textsAndMarks(tool.readAllStandardOutput()),
             QByteArrayList({"before-one", "before-two",
                             "-- 2 messages from before qtlogcat connected --"}));
    // Shows that the tool ended because the history was complete, and not because the application
    // went away.
    QVERIFY(host.isRunning());
    host.run("quit");
}

// Supplies a main() with a QCoreApplication, so the tests run without a display. The include after
// it is needed because a class with Q_OBJECT is defined in a source file, and moc's code for it
// has to be compiled together with it.
QTEST_GUILESS_MAIN(tst_LogcatTool)
#include "tst_logcattool.moc"

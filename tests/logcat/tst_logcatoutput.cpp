// SPDX-License-Identifier: BSD-3-Clause
#include "contextstring.h"
#include "fakeapplication.h"

#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtTest/QtTest>

// What qtlogcat writes for messages whose every field and timestamp the
// test chooses, sent by a fake application.
class tst_LogcatOutput : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order they are declared. A slot whose name ends in _data
    // runs first, once, and fills a table; the test of the same name then runs once for each row.
    // A test without such a partner, such as catOutput(), runs once.
    void applicationThatDoesNotAnswer_data();
    void applicationThatDoesNotAnswer();
    void patterns_data();
    void patterns();
    void noLineWhereQtPrintsNone_data();
    void noLineWhereQtPrintsNone();
    void catOutput();
    void priorities_data();
    void priorities();
    void priorityWords_data();
    void priorityWords();
    void categoryPatterns_data();
    void categoryPatterns();
    void rulesWhereTheApplicationTakesNone_data();
    void rulesWhereTheApplicationTakesNone();
    void defaultView_data();
    void defaultView();
    void onATerminal_data();
    void onATerminal();
    void loggedTime_data();
    void loggedTime();
    void processTime_data();
    void processTime();
    void jsonStrings_data();
    void jsonStrings();
    void jsonEscapesInEveryPlace_data();
    void jsonEscapesInEveryPlace();
    void jsonTimes();
    void loggedTimesOfEachRun();
    void closedOutput();
    void targets_data();
    void targets();
};

namespace {
// One message, used from both sides: sentMessages() puts it into a packet, and patterns() and
// catOutput() work out from the same values what must come back. A null QByteArray and an empty
// one are different inputs here, and the table below holds both.
struct Message
{
    QtMsgType type;
    QByteArray text;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    // In nanoseconds on the sender's clock: processTime() expects 1500000000 to be shown as 1.500
    // seconds.
    qint64 timestamp;
};

// What a C++ and a QML application log, in the context Qt gives them.
const QVector<Message> &messages()
{
    // Built on the first call and then shared by reference. The order counts, because the expected
    // outputs are joined in the order of this list. The text with a NUL needs its length of 12 (6
    // + 1 + 5): built from the bare literal, it would end at "before". A new row reaches
    // patterns(), catOutput() and closedOutput() at once.
    static const QVector<Message> all = {
        {QtWarningMsg, "frame took 19 ms", "qrc:/main.qml", 15, "onTriggered", "qml", 2201000000},
        {QtDebugMsg, "h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80", nullptr, 0, nullptr,
         "default", 3000000},
        {QtInfoMsg, "", "", -7, "", "", 0},
        {QtCriticalMsg, "disk \"data\" is full", "src/storage.cpp", 88,
         "bool Storage::write(const QByteArray &)", "app.storage", 4001000000},
        {QtWarningMsg, "no category", "a.cpp", 1, "f", nullptr, 5000000000},
        {QtWarningMsg, "first line\nsecond line\n", "a.cpp", 2, "f", "app", 6000000000},
        {QtDebugMsg, "C:\\new\\table \\n \\x41 \\", "C:\\src\\a.cpp", 3, "f", "app", 7},
        {QtInfoMsg, "progress 50%\rprogress 100%\r\n\ttab", "a.cpp", 4, "f", "app", 8},
        {QtCriticalMsg, "\x1b[31mred\x1b[0m \x07 \x7f \xc2\x85 \xc2\x9b \xe2\x80\xa8", "a.cpp", 5,
         "f", "app", 9},
        // qDebug() without arguments: a null text, where qDebug("") is empty.
        {QtDebugMsg, QByteArray(), "a.cpp", 6, "f", "default", 10},
        {QtWarningMsg, QByteArray("before\0after", 12), "a.cpp", 7, "f", "app", 11},
    };
    return all;
}

// The whole byte stream the fake application sends: its hello first, then one service that carries
// a packet for each message, in table order.
QByteArray sentMessages()
{
    QByteArrayList packets;
    for (const Message &m : messages())
        packets << FakeApplication::messagePacket(m.type, m.text, m.file, m.line, m.function,
                                                  m.category, m.timestamp);
    return FakeApplication::helloOffering() + FakeApplication::service(packets);
}

LogcatRun runAgainst(const QByteArray &sent, const QStringList &arguments)
{
    // The application has to outlive the run, since qtlogcat connects to its port. As a local it
    // is destroyed only after the result of runLogcat() has been made. The port goes last, behind
    // the options, as the target to connect to.
    FakeApplication application(sent, true);
    return runLogcat(arguments + QStringList{QString::number(application.port())});
}

// What Qt's own handler prints of a formatted message: no line at all for
// a null one, and, since it writes with printf's %s, nothing from the
// first NUL on.
QByteArray printedByQt(const QString &formatted)
{
    // Null is asked for before the conversion, because toUtf8() would leave an empty text, which
    // does get its newline.
    if (formatted.isNull())
        return QByteArray();
    const QByteArray bytes = formatted.toUtf8();
    // Without a NUL indexOf() gives -1, and the full size is taken instead. So "before\0after"
    // becomes "before\n", and an empty text that is not null becomes "\n".
    return bytes.left(bytes.indexOf('\0') < 0 ? bytes.size() : bytes.indexOf('\0')) + '\n';
}

// Splits the output into lines without their ends. "a\nb\n" splits into "a", "b" and an empty
// rest, and that rest is dropped. Only one empty piece goes, so an empty last line is kept: "\n"
// gives one empty line, while no output at all gives an empty list. split() returns at least one
// piece, so last() is valid here.
QByteArrayList lines(const QByteArray &output)
{
    QByteArrayList result = output.split('\n');
    if (result.last().isEmpty())
        result.removeLast();
    return result;
}

// The texts qtlogcat -o cat shows of a message of each of Qt's types, and
// of codes Qt does not define, each with its type's name as its text.
LogcatRun runOnEachType(const QStringList &arguments)
{
    // The codes are plain integers because some of them are not values of QtMsgType. The output
    // comes in this order, so each list of expected texts must follow it, and so must the table of
    // levels in priorityWords().
    const QVector<QPair<qint32, QByteArray>> sentTypes = {
            {QtDebugMsg, "debug"}, {QtInfoMsg, "info"}, {QtWarningMsg, "warning"},
            {QtCriticalMsg, "critical"}, {QtFatalMsg, "fatal"}, {5, "code 5"},
            {-1, "code -1"}, {99, "code 99"}};
    QByteArrayList packets;
    for (const auto &type : sentTypes)
        packets << FakeApplication::messagePacket(type.first, type.second, "f.cpp", 3, "fn", "c", 0);
    // With -o cat a line is just the text, which names the type, so the output says directly which
    // types got through. The category is "c" for each message, and the rules in
    // rulesWhereTheApplicationTakesNone_data() are written for that name.
    return runAgainst(FakeApplication::helloOffering() + FakeApplication::service(packets),
                      QStringList{QStringLiteral("-o"), QStringLiteral("cat")} + arguments);
}
} // namespace

void tst_LogcatOutput::patterns_data()
{
    QTest::addColumn<QString>("pattern");
    // What Qt's own formatter is given in this process, for the expected
    // lines: the pattern without what describes the logging process.
    QTest::addColumn<QString>("qtPattern");

    // For patterns that qtlogcat and Qt's formatter must treat alike: the pattern serves as row
    // name, as argument and as the source of the expected lines. It is read as UTF-8 because one
    // of them holds a non-ASCII letter.
    const auto same = [](const char *pattern) {
        QTest::newRow(pattern) << QString::fromUtf8(pattern) << QString::fromUtf8(pattern);
    };
    same("%{message}");
    same("%{type}: %{message}");
    // Shows each field of the context, so the null, empty and negative values in messages() all
    // have to come out as Qt writes them.
    same("%{category}|%{file}|%{line}|%{function}|%{message}");
    // For each message one of the type blocks is open and the others are skipped. The category
    // block depends on the category instead of the type.
    same("%{if-debug}D%{endif}%{if-info}I%{endif}%{if-warning}W%{endif}"
         "%{if-critical}C%{endif}%{if-fatal}F%{endif}"
         "%{if-category}[%{category}] %{endif}%{message}");
    // A lone percent sign, empty braces, quotes and a backslash are no placeholders and have to
    // pass through unchanged.
    same("literal \\ \"text\" % {} h\xc3\xa9 %{message} %{line}");
    // The newline that ends the pattern is kept and the line's own is added, so an empty line
    // follows each message.
    same("multi-line\n%{message}\n");
    // Qt's default, as Qt takes an empty QT_MESSAGE_PATTERN.
    QTest::newRow("empty") << QString() << QStringLiteral("%{if-category}%{category}: %{endif}%{message}");
    // The angle brackets fence the placeholders in: if one of them printed something, it would
    // stand between "<" and ">".
    QTest::newRow("placeholders of the logging process print nothing")
        << QStringLiteral("<%{pid}%{threadid}%{qthreadptr}%{appname}%{time boot}"
                          "%{backtrace depth=2 separator=\"|\"}>%{message}")
        << QStringLiteral("<>%{message}");
}

// Formats each message with Qt's own formatter in this process, then lets qtlogcat format the same
// messages from the wire, and compares the bytes. The expected lines thus follow the Qt version
// the test is built with.
void tst_LogcatOutput::patterns()
{
    QFETCH(QString, pattern);
    QFETCH(QString, qtPattern);

    QByteArray expected;
    // This sets the pattern for the whole process, so it has to come before the first
    // qFormatLogMessage(). Qt lets QT_MESSAGE_PATTERN win over this call, so the expected lines
    // are right only where that variable is not set.
    qSetMessagePattern(qtPattern);
    for (const Message &m : messages()) {
        // QMessageLogContext keeps bare pointers and copies nothing. The strings behind them live
        // in the static table, which outlasts the formatting.
        const QMessageLogContext context(orNull(m.file), m.line, orNull(m.function),
                                         orNull(m.category));
        // The size is given so that a NUL and what follows it reach the formatter; cutting the
        // line there is left to printedByQt(). A null text is passed on as a null QString, since
        // Qt prints no line for it under "%{message}".
        expected += printedByQt(qFormatLogMessage(
                m.type, context,
                m.text.isNull() ? QString() : QString::fromUtf8(m.text.constData(), m.text.size())));
    }
    // Takes the pattern back before the checks, which may return early, so that it does not leak
    // into later rows and tests.
    qSetMessagePattern(QString());

    const LogcatRun run = runAgainst(sentMessages(), {QStringLiteral("--pattern"), pattern});
    QCOMPARE(run.status, 0);
    // Qt's parser reports a pattern it finds wrong on standard error, so this also shows that none
    // of these patterns was complained about.
    QCOMPARE(run.errors, QByteArray());
    QCOMPARE(run.output, expected);
}

// The expected lines are written out by hand here, unlike in patterns(), so these cases do not
// rest on printedByQt() being right.
void tst_LogcatOutput::noLineWhereQtPrintsNone_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("text");
    // Then a warning "next" follows, which shows that qtlogcat went on.
    QTest::addColumn<QByteArray>("output");
    // All that may stand on standard error: a row without a complaint expects it to be empty.
    QTest::addColumn<QByteArray>("errors");

    const QString warningOnly = QStringLiteral("%{if-warning}W: %{message}%{endif}");
    // The skipped message must leave nothing at all behind, not even an empty line, so the output
    // starts with the next message.
    QTest::newRow("a block that skips a debug message")
        << warningOnly << int(QtDebugMsg) << QByteArray("x") << QByteArray("W: next\n")
        << QByteArray();
    QTest::newRow("the block that shows a warning")
        << warningOnly << int(QtWarningMsg) << QByteArray("x") << QByteArray("W: x\nW: next\n")
        << QByteArray();
    // Qt says so once, and then shows only what the open block lets through.
    QTest::newRow("a missing %{endif}")
        << QStringLiteral("%{if-warning}W: %{message}") << int(QtDebugMsg) << QByteArray("x")
        << QByteArray("W: next\n")
        << QByteArray("QT_MESSAGE_PATTERN: missing %{endif}\n");
    QTest::newRow("a null message, Qt's default pattern")
        << QString() << int(QtWarningMsg) << QByteArray() << QByteArray("next\n") << QByteArray();
    // QByteArray() here and QByteArray("") in the row after differ only in being null, and that
    // decides between no line and an empty one. The packet therefore has to carry the difference
    // across.
    QTest::newRow("a null message, %{message}")
        << QStringLiteral("%{message}") << int(QtWarningMsg) << QByteArray()
        << QByteArray("next\n") << QByteArray();
    // qWarning("%s", ""): Qt prints the empty line.
    QTest::newRow("an empty message, %{message}")
        << QStringLiteral("%{message}") << int(QtWarningMsg) << QByteArray("")
        << QByteArray("\nnext\n") << QByteArray();
    // The NUL cuts off the rest of the pattern as well as the rest of the text: "|3" is missing
    // after "a" but is there after "next". The length of 3 keeps the "b" in the text that is sent.
    QTest::newRow("a NUL ends the line")
        << QStringLiteral("%{message}|%{line}") << int(QtWarningMsg) << QByteArray("a\0b", 3)
        << QByteArray("a\nnext|3\n") << QByteArray();
    // The time stands behind the NUL, so it must disappear with the rest of the first line,
    // however it is filled in. The second message has timestamp 0, shown as 0.000 in a field ten
    // characters wide.
    QTest::newRow("a NUL ends the line before a time")
        << QStringLiteral("%{message}|%{time process}") << int(QtWarningMsg)
        << QByteArray("a\0b", 3) << QByteArray("a\nnext|     0.000\n") << QByteArray();
}

void tst_LogcatOutput::noLineWhereQtPrintsNone()
{
    QFETCH(QString, pattern);
    QFETCH(int, type);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, errors);

    // Both messages share their context, category and timestamp, so a difference between their
    // lines comes from the type and the text alone.
    const QByteArray sent = FakeApplication::helloOffering()
            + FakeApplication::service({FakeApplication::messagePacket(type, text, "f.cpp", 3, "fn",
                                                                       "default", 0),
                                        FakeApplication::messagePacket(QtWarningMsg, "next",
                                                                       "f.cpp", 3, "fn",
                                                                       "default", 0)});
    const LogcatRun run = runAgainst(sent, {QStringLiteral("--pattern"), pattern});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.errors, errors);
    QCOMPARE(run.output, output);
}

void tst_LogcatOutput::catOutput()
{
    // The text alone, exactly, as journalctl -o cat shows a message.
    QByteArray expected;
    // Nothing is cut or left out here, unlike under --pattern: the null text gives an empty line,
    // and the text with a NUL gives all of its 12 bytes. Newlines inside a text stay raw, so one
    // message can take several lines.
    for (const Message &m : messages())
        expected += m.text + '\n';
    const LogcatRun run = runAgainst(sentMessages(), {QStringLiteral("--output=cat")});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.output, expected);
}

void tst_LogcatOutput::priorities_data()
{
    QTest::addColumn<QString>("priority");
    QTest::addColumn<QByteArrayList>("shown");

    // The texts of the messages sent, by their journal priorities: debug 7,
    // info 6, warning 4, critical 2, fatal 1, and info for codes that Qt
    // does not define.
    const QByteArrayList all = {"debug", "info", "warning", "critical", "fatal", "code 5",
                                "code -1", "code 99"};
    // Codes that Qt does not define count as info, so they come and go with it. The texts stand in
    // the order they are sent, not in order of severity.
    const QByteArrayList infoAndWorse = {"info", "warning", "critical", "fatal", "code 5",
                                         "code -1", "code 99"};
    const QByteArrayList warningAndWorse = {"warning", "critical", "fatal"};
    QTest::newRow("debug: everything") << QStringLiteral("debug") << all;
    QTest::newRow("7") << QStringLiteral("7") << all;
    QTest::newRow("info: not debug, but the codes Qt does not define")
        << QStringLiteral("info") << infoAndWorse;
    // No type of Qt's has level 5, so notice shows the same as warning, level 4.
    QTest::newRow("notice (5)") << QStringLiteral("notice") << warningAndWorse;
    QTest::newRow("warning") << QStringLiteral("warning") << warningAndWorse;
    QTest::newRow("4") << QStringLiteral("4") << warningAndWorse;
    // No type has level 3 either, so err comes down to critical (2) and fatal (1).
    QTest::newRow("err (3)") << QStringLiteral("err") << QByteArrayList{"critical", "fatal"};
    QTest::newRow("crit") << QStringLiteral("crit") << QByteArrayList{"critical", "fatal"};
    QTest::newRow("Qt's critical") << QStringLiteral("critical")
                                   << QByteArrayList{"critical", "fatal"};
    QTest::newRow("Qt's fatal, alert") << QStringLiteral("fatal") << QByteArrayList{"fatal"};
    // Level 0 is more severe than fatal, so nothing passes. That is still a successful run: the
    // test expects status 0 and an empty list.
    QTest::newRow("emerg: none of Qt's") << QStringLiteral("emerg") << QByteArrayList{};
    // Both ends of a range belong to it. This one is 4 to 6, which leaves out debug (7) on one
    // side and critical (2) and fatal (1) on the other.
    QTest::newRow("a range") << QStringLiteral("warning..info")
                             << QByteArrayList{"info", "warning", "code 5", "code -1", "code 99"};
    // The ends may come in either order: 6..4 selects the same levels as 4..6.
    QTest::newRow("a range the other way round") << QStringLiteral("6..4")
        << QByteArrayList{"info", "warning", "code 5", "code -1", "code 99"};
    // A single word is a threshold, a range is not: crit alone also shows fatal, crit..crit does
    // not.
    QTest::newRow("a range of one") << QStringLiteral("crit..crit")
                                    << QByteArrayList{"critical"};
    QTest::newRow("a range of names of both") << QStringLiteral("debug..debug")
                                              << QByteArrayList{"debug"};
}

void tst_LogcatOutput::priorities()
{
    QFETCH(QString, priority);
    QFETCH(QByteArrayList, shown);

    const LogcatRun run = runOnEachType({QStringLiteral("-p"), priority});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.errors, QByteArray());
    // Compares order as well as content, so a message shown twice or out of turn fails too.
    QCOMPARE(lines(run.output), shown);
}

void tst_LogcatOutput::priorityWords_data()
{
    QTest::addColumn<QString>("word");
    // The levels shown, from and to; -1 where journalctl -p refuses the word.
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    // Qt's names for its types, which journalctl does not know.
    QTest::addColumn<bool>("qtName");

    // What journalctl -p of systemd 252 takes and refuses: names exactly as
    // written, numbers as its safe_atou reads them.
    const auto row = [](const char *name, const char *word, int from, int to) {
        // The last column is false for each row made by this helper, which means that journalctl,
        // if there is one, is asked about the word too.
        QTest::newRow(name) << QString::fromLatin1(word) << from << to << false;
    };
    // A single word selects all levels from 0, the most severe, up to its own.
    const auto level = [&](const char *name, const char *word, int threshold) {
        row(name, word, 0, threshold);
    };
    // For words that must be refused. The test looks at the sign of "from" alone, so "to" has no
    // meaning in these rows.
    const auto refused = [&](const char *name, const char *word) { row(name, word, -1, -1); };
    level("a name", "warning", 4);
    // Added without the helper because the last column must be true: journalctl does not know this
    // name, and its refusal would contradict the row.
    QTest::newRow("Qt's critical") << QStringLiteral("critical") << 0 << 2 << true;
    QTest::newRow("Qt's fatal") << QStringLiteral("fatal") << 0 << 1 << true;
    level("leading space", " 3", 3);
    level("leading tab", "\t3", 3);
    level("leading vertical tab", "\v3", 3);
    level("leading zero", "03", 3);
    level("plus", "+3", 3);
    // A minus sign is taken as long as the value is zero; "-1" is refused below.
    level("minus zero", "-0", 0);
    level("space, minus zero", " -0", 0);
    level("hexadecimal", "0x3", 3);
    level("hexadecimal, capital X", "0X3", 3);
    level("hexadecimal, after a space", " 0x3", 3);
    // A sign may stand before 0x but not after it. With 0b it is the other way round: "0b+1" is
    // taken and "+0b1" is refused.
    level("hexadecimal, signed", "+0x3", 3);
    level("hexadecimal, minus zero", "-0x0", 0);
    level("binary", "0b111", 7);
    level("binary, capital B", "0B1", 1);
    level("binary, after a space", " 0b1", 1);
    // What follows 0b is read like a number of its own, with a space or sign allowed in front.
    // After 0x neither is allowed: "0x 3" and "0x+3" are refused below.
    level("binary, space after the prefix", "0b 1", 1);
    level("binary, sign after the prefix", "0b+1", 1);
    level("binary, minus zero", "0b-0", 0);
    level("octal", "0o3", 3);
    level("octal, capital O", "0O7", 7);
    row("a range", "err..warning", 3, 4);
    // Space is allowed before a number, at either end of a range, but not behind it: "3 ..4" is
    // refused below.
    row("a range, numbers with space", " 3..4", 3, 4);
    row("a range, space after the dots", "err.. 3", 3, 3);
    // Each end is read with its own prefix, giving 3 and 1, and the two are then put in order: 1
    // to 3.
    row("a range of prefixed numbers", "0x3..0b1", 1, 3);
    refused("capitals", "WARNING");
    refused("a capital", "Err");
    refused("Qt's name in capitals", "Info");
    refused("trailing space", "3 ");
    // Only numbers may have space in front. A name must match exactly, and that holds for the ends
    // of a range too, as the last row shows.
    refused("a name after a space", " err");
    refused("a name before a space", "info ");
    refused("an abbreviation", "warn");
    refused("empty", "");
    refused("a space", " ");
    refused("above 7", "8");
    // Refused whichever way the leading zero is read: 8 as octal, 10 as decimal.
    refused("above 7 with leading zeros", "010");
    refused("not a digit of octal", "008");
    refused("hexadecimal above 7", "0xA");
    refused("hexadecimal, space after the prefix", "0x 3");
    refused("hexadecimal, sign after the prefix", "0x+3");
    refused("hexadecimal twice", "0x0x3");
    refused("prefix alone", "0b");
    refused("binary above 7", "0b1000");
    refused("binary, signed", "+0b1");
    refused("binary, minus one", "0b-1");
    // A vertical tab is skipped before plain digits, as "\v3" above shows, but not before the 0b
    // prefix, where an ordinary space is.
    refused("binary, vertical tab first", "\v0b1");
    refused("minus one", "-1");
    refused("sign alone", "+");
    refused("two signs", "+-0");
    refused("sign and space", "- 0");
    refused("exponent", "1e0");
    refused("a decimal point", "3.");
    // Beyond 64 bits, whose largest value is about 1.8e19. It has to be refused and must not wrap
    // round into the range 0 to 7.
    refused("too large for any integer", "99999999999999999999");
    refused("a range without its end", "3..");
    refused("a range without its start", "..3");
    refused("dots alone", "..");
    refused("a range of three", "3..4..5");
    refused("a range, space before the dots", "3 ..4");
    refused("a range, a name after a space", " err..crit");
}

// Checks each word twice: the table against the journalctl of this machine, if it has one, and
// qtlogcat against the table. Without journalctl the first check is left out and the test still
// counts.
void tst_LogcatOutput::priorityWords()
{
    QFETCH(QString, word);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, qtName);

    // The table itself is journalctl's, where this machine has one to ask.
    const QString journalctl = QStandardPaths::findExecutable(QStringLiteral("journalctl"));
    if (!journalctl.isEmpty() && !qtName) {
        // With -n 0 no entries are asked for, so the exit status tells whether the word was
        // accepted, whatever the journal holds.
        const LogcatRun journal = runProgram(
                journalctl, {QStringLiteral("-p"), word, QStringLiteral("-n"), QStringLiteral("0"),
                             QStringLiteral("-q"), QStringLiteral("--no-pager")});
        // Compares two truth values: journalctl must succeed exactly where the row gives a level.
        QCOMPARE(journal.status == 0, from >= 0);
    }

    const LogcatRun run = runOnEachType({QStringLiteral("-p"), word});
    // A refused word ends the program with status 2 and a message. The return ends this row, since
    // there is no output to compare.
    if (from < 0) {
        QCOMPARE(run.status, 2);
        QVERIFY2(run.errors.contains("unknown priority"), run.errors.constData());
        return;
    }
    // Checked before the status, so that when a word is refused by mistake the failure shows what
    // qtlogcat said.
    QCOMPARE(run.errors, QByteArray());
    QCOMPARE(run.status, 0);
    // The messages of runOnEachType() with their journal levels, in the same order as they are
    // sent there. The two lists have to be changed together.
    const QVector<QPair<int, QByteArray>> byLevel = {
            {7, "debug"}, {6, "info"}, {4, "warning"}, {2, "critical"}, {1, "fatal"},
            {6, "code 5"}, {6, "code -1"}, {6, "code 99"}};
    QByteArrayList shown;
    for (const auto &message : byLevel) {
        // Both bounds are included. For "0x3..0b1", levels 1 to 3, this leaves critical (2) and
        // fatal (1).
        if (message.first >= from && message.first <= to)
            shown << message.second;
    }
    QCOMPARE(lines(run.output), shown);
}

void tst_LogcatOutput::categoryPatterns_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QByteArrayList>("shown");

    // Each '*' matches any run, the empty one too; the pieces between them
    // stand in order and do not overlap.
    QTest::newRow("two stars") << QStringLiteral("a*b*c") << QByteArrayList{"a.b.c", "abc"};
    // Needs two dots, so "app.net" with its single one does not match.
    QTest::newRow("three stars, at both ends") << QStringLiteral("*.*.*")
                                               << QByteArrayList{"app.net.http", "a.b.c"};
    // One "b" cannot serve both pieces: "bob" has two, while "b", "ab" and "abc" have one each.
    QTest::newRow("pieces that would overlap") << QStringLiteral("*b*b*")
                                               << QByteArrayList{"bob"};
    // Lists every category the test sends, the empty one included, so it has to grow with the list
    // in categoryPatterns().
    QTest::newRow("stars side by side")
        << QStringLiteral("**") << QByteArrayList{"app", "app.net", "app.net.http", "a.b.c",
                                                  "abc", "acb", "ab", "bob", "b", "xappx", ""};
    QTest::newRow("a piece at the end") << QStringLiteral("app*net*")
                                        << QByteArrayList{"app.net", "app.net.http"};
    // The dot must come after a "p": "xappx" has no dot, and "a.b.c" has no "p".
    QTest::newRow("pieces anywhere") << QStringLiteral("*p*.*")
                                     << QByteArrayList{"app.net", "app.net.http"};
    // Without a star at its end the pattern is tied to the end of the category: "abc" and "a.b.c"
    // begin with "a" and contain "b", but end in "c".
    QTest::newRow("the last piece must end it") << QStringLiteral("a*b")
                                                << QByteArrayList{"acb", "ab"};
}

void tst_LogcatOutput::categoryPatterns()
{
    QFETCH(QString, pattern);
    QFETCH(QByteArrayList, shown);

    // Each category is sent as the text of its own message too, so the output under -o cat is the
    // list of categories that matched. The empty category shows as an empty line, which lines()
    // keeps.
    const QByteArrayList categories = {"app", "app.net", "app.net.http", "a.b.c", "abc", "acb",
                                       "ab", "bob", "b", "xappx", ""};
    QByteArrayList packets;
    for (const QByteArray &category : categories)
        packets << FakeApplication::messagePacket(QtWarningMsg, category, "f.cpp", 3, "fn",
                                                  category, 0);
    const LogcatRun run = runAgainst(FakeApplication::helloOffering() + FakeApplication::service(packets),
                                     {QStringLiteral("-o"), QStringLiteral("cat"),
                                      QStringLiteral("--category"), pattern});
    QCOMPARE(run.status, 0);
    QCOMPARE(lines(run.output), shown);
}

void tst_LogcatOutput::rulesWhereTheApplicationTakesNone_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QByteArrayList>("shown");

    // An application whose plugin takes no rules sends everything: qtlogcat
    // applies them alone, to each of the four types that Qt's rules know,
    // and never to a fatal message or a code that Qt does not define.
    const QByteArrayList others = {"fatal", "code 5", "code -1", "code 99"};
    QTest::newRow("debug off") << QStringLiteral("c.debug=false")
                               << QByteArrayList{"info", "warning", "critical"} + others;
    QTest::newRow("critical off") << QStringLiteral("c.critical=false")
                                  << QByteArrayList{"debug", "info", "warning"} + others;
    // A rule without a type turns off all four types that rules can name; what remains is the list
    // that no rule reaches.
    QTest::newRow("the category off") << QStringLiteral("c=false") << others;
}

void tst_LogcatOutput::rulesWhereTheApplicationTakesNone()
{
    QFETCH(QString, rules);
    QFETCH(QByteArrayList, shown);

    const LogcatRun run = runOnEachType({QStringLiteral("--rules"), rules});
    QCOMPARE(run.status, 0);
    QCOMPARE(lines(run.output), shown);
}

void tst_LogcatOutput::defaultView_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");

    // Whatever could move the cursor or drive a terminal is escaped; the
    // rest, backslashes included, is as it was.
    QTest::newRow("printable") << QByteArray("C:\\new \\\\ \"q\" 100% h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80")
                               << QByteArray("C:\\new \\\\ \"q\" 100% h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80");
    // The tab is the one C0 control that the default view leaves as it is.
    QTest::newRow("tab") << QByteArray("a\tb") << QByteArray("a\tb");
    // Line ends inside a text are written as backslash sequences, so that a message stays on one
    // line.
    QTest::newRow("newline and CR") << QByteArray("a\nb\r\nc") << QByteArray("a\\nb\\r\\nc");
    QTest::newRow("other C0") << QByteArray("\x01\x07\x08\x0b\x0c\x1f") << QByteArray("\\x01\\x07\\x08\\x0b\\x0c\\x1f");
    QTest::newRow("ESC") << QByteArray("\x1b[31mred\x1b[0m") << QByteArray("\\x1b[31mred\\x1b[0m");
    QTest::newRow("DEL") << QByteArray("a\x7f") << QByteArray("a\\x7f");
    // U+0080 to U+009F are the C1 controls, in UTF-8 the byte 0xc2 followed by 0x80 to 0x9f.
    // U+00A0 is the first character past them and stays as it is, which pins the upper bound.
    QTest::newRow("C1") << QByteArray("\xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f \xc2\xa0")
                        << QByteArray("\\u0080 \\u0085 \\u009b \\u009f \xc2\xa0");
    // The literal is split before "b" because that is a hexadecimal digit and would otherwise
    // become part of the escape before it.
    QTest::newRow("line and paragraph separators") << QByteArray("a\xe2\x80\xa8" "b\xe2\x80\xa9")
                                                   << QByteArray("a\\u2028b\\u2029");
    QTest::newRow("bytes that are not UTF-8") << QByteArray("\x9b" "2J \xff \xc3 \xe2\x80 \xed\xa0\x80")
                                              << QByteArray("\\x9b2J \\xff \\xc3 \\xe2\\x80 \\xed\\xa0\\x80");
}

void tst_LogcatOutput::defaultView()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);

    // The same in each field of the line.
    const QByteArray sent = FakeApplication::helloOffering()
            + FakeApplication::service({FakeApplication::messagePacket(
                    QtWarningMsg, text, "f" + text, 3, "fn" + text, "c" + text, 0)});
    // Colour has to be asked for, since the output here does not go to a terminal.
    const LogcatRun run = runAgainst(sent, {QStringLiteral("--color=always")});
    QCOMPARE(run.status, 0);
    // The only raw ESC bytes allowed are those of the colours: 2 is dim, 33 yellow and 0 resets.
    // The escaped text appears once in each of category, file, function and message, each time
    // between colours that it must not disturb.
    QCOMPARE(run.output, QByteArray("\x1b[2m     0.000 \x1b[0m\x1b[33mwarning \x1b[0m c" + shown
                                    + "\x1b[2m f" + shown + ":3 fn" + shown + "\x1b[0m: \x1b[33m"
                                    + shown + "\x1b[0m\n"));
}

void tst_LogcatOutput::onATerminal_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("printable, backslashes") << QByteArray("C:\\new h\xc3\xa9llo")
                                            << QByteArray("C:\\new h\xc3\xa9llo");
    // Milder than the default view: with a pattern of the user's, newlines and tabs are kept as
    // layout, and so are DEL and U+2028 further down. ESC, CR and the C1 controls are still
    // escaped.
    QTest::newRow("newline and tab stay") << QByteArray("a\nb\tc") << QByteArray("a\nb\tc");
    QTest::newRow("ESC and CR") << QByteArray("\x1b[2J\r") << QByteArray("\\x1b[2J\\r");
    QTest::newRow("C1") << QByteArray("\xc2\x9b" "2J") << QByteArray("\\u009b2J");
    QTest::newRow("DEL and U+2028 stay") << QByteArray("\x7f\xe2\x80\xa8") << QByteArray("\x7f\xe2\x80\xa8");
}

void tst_LogcatOutput::onATerminal()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);

    const QByteArray sent = FakeApplication::helloOffering()
            + FakeApplication::service({FakeApplication::messagePacket(
                    QtWarningMsg, text, "f.cpp", 3, "fn", "c" + text, 0)});
    FakeApplication application(sent, true);
    // script(1) gives qtlogcat a terminal as its standard output; the
    // pattern's own text is the user's and stays as it is.
    const QString command = QStringLiteral("'%1' --pattern '\x1b[1m%{category}|%{message}' %2")
                                    .arg(QStringLiteral(LOGCAT))
                                    .arg(application.port());
    // The option -e makes script return the status of the command it runs, without which the check
    // below would say nothing about qtlogcat. -q keeps script's own messages out of the output,
    // and the recording goes to /dev/null.
    const LogcatRun run = runProgram(QStringLiteral("script"),
                                     {QStringLiteral("-qec"), command, QStringLiteral("/dev/null")});
    QCOMPARE(run.status, 0);
    // The terminal turns each line end into CR LF.
    QCOMPARE(QByteArray(run.output).replace("\r\n", "\n"),
             QByteArray("\x1b[1mc" + shown + '|' + shown + '\n'));
}

void tst_LogcatOutput::loggedTime_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Where the time stands in the line, and its format.
    QTest::addColumn<int>("start");
    // Also gives the length of the time in the line, so it has to be a format whose text is as
    // long as itself. The format of %{time} qualifies, with its bare T between date and time.
    QTest::addColumn<QString>("format");

    QTest::newRow("the short view") << QStringList{QStringLiteral("--time=logged")} << 0
                                    << QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");
    // The time starts at 1, behind the "<". This pattern shows no text, so the two lines are told
    // apart by their order.
    QTest::newRow("%{time FORMAT}")
        << QStringList{QStringLiteral("--pattern"), QStringLiteral("<%{time yyyy-MM-dd HH:mm:ss.zzz}>")}
        << 1 << QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");
    // As Qt writes it, in whole seconds.
    QTest::newRow("%{time}") << QStringList{QStringLiteral("--pattern"), QStringLiteral("%{time}|%{message}")}
                             << 0 << QStringLiteral("yyyy-MM-ddTHH:mm:ss");
}

void tst_LogcatOutput::loggedTime()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, start);
    QFETCH(QString, format);

    // The second was logged 10 s before the first, and arrived with it.
    const QByteArray sent = FakeApplication::helloOffering()
            + FakeApplication::service({
                    FakeApplication::messagePacket(QtWarningMsg, "a", "f.cpp", 3, "fn", "c",
                                                   12500000000),
                    FakeApplication::messagePacket(QtWarningMsg, "b", "f.cpp", 3, "fn", "c",
                                                   2500000000)});
    // The second of slack on both sides is for the row in whole seconds: a message that arrives at
    // 12:00:05.900 is shown as 12:00:05, which may lie before the start of the run.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const LogcatRun run = runAgainst(sent, arguments);
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    QCOMPARE(run.status, 0);
    const QByteArrayList shown = lines(run.output);
    QCOMPARE(shown.size(), 2);
    QVector<QDateTime> times;
    for (const QByteArray &line : shown) {
        // Cuts the time out by position and reads it back as local time. What does not parse is
        // caught by the next line, before an invalid time is compared.
        times << QDateTime::fromString(QString::fromUtf8(line.mid(start, format.size())), format);
        QVERIFY2(times.last().isValid(), line.constData());
    }
    // The first reached us fastest: logged as it arrived.
    QVERIFY2(times.at(0) >= before && times.at(0) <= after, shown.at(0).constData());
    // From 12.5 s to 2.5 s on the sender's clock is -10000 ms. Whole seconds give the same,
    // because both times have the same fraction and lose it alike.
    QCOMPARE(times.at(0).msecsTo(times.at(1)), -10000);
}

void tst_LogcatOutput::processTime_data()
{
    QTest::addColumn<qint64>("timestamp");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");
    // Put before the time in the pattern, and printed as it is.
    QTest::addColumn<QByteArray>("literal");

    // As Qt writes %{time process}: whole milliseconds, truncated.
    const QByteArray text = "text";
    QTest::newRow("zero") << qint64(0) << text << QByteArray("     0.000") << QByteArray();
    // The last nanosecond before the first millisecond: rounding would show 0.001.
    QTest::newRow("below a millisecond") << qint64(999999) << text << QByteArray("     0.000")
                                         << QByteArray();
    QTest::newRow("one and a half seconds") << qint64(1500000000) << text
                                            << QByteArray("     1.500") << QByteArray();
    // Stays in seconds, 123.456, with no minutes split off, and the remaining 789012 ns are
    // dropped.
    QTest::newRow("minutes") << qint64(123456789012) << text << QByteArray("   123.456")
                             << QByteArray();
    // Eleven characters in a field of ten: the width is a minimum, and no digit may be cut off.
    QTest::newRow("wider than the field") << qint64(1234567890123456) << text
                                          << QByteArray("1234567.890") << QByteArray();
    // A peer's timestamp too far from our clock for the offset between them.
    QTest::newRow("the earliest there is") << std::numeric_limits<qint64>::min() << text
                                           << QByteArray("-9223372036.854") << QByteArray();
    // The time goes into Qt's formatter as a control byte of its own.
    QTest::newRow("a text of control bytes") << qint64(1500000000)
                                             << QByteArray("\x01\x01\x02|\x03\x1f")
                                             << QByteArray("     1.500") << QByteArray();
    // Here the control bytes are in the pattern itself, so a mark chosen by looking at the text
    // alone could still be mistaken for them.
    QTest::newRow("a pattern of control bytes") << qint64(1500000000) << text
                                                << QByteArray("     1.500")
                                                << QByteArray("\x01\x02|\x03");
    // The mark must then be a byte that Qt never writes itself, as it does
    // the line's digits.
    QByteArray everyByteUpToThree;
    // Bytes 0x01 to 0x32. NUL is left out because it would end the line, and '3' because the line
    // number in the pattern already writes it. Each byte from 1 to '3' is then taken.
    for (char c = 1; c < '3'; ++c)
        everyByteUpToThree += c;
    QTest::newRow("a text of every byte up to the line's digit")
            << qint64(1500000000) << everyByteUpToThree << QByteArray("     1.500")
            << QByteArray();
}

void tst_LogcatOutput::processTime()
{
    QFETCH(qint64, timestamp);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, literal);

    const QByteArray sent = FakeApplication::helloOffering()
            + FakeApplication::service({FakeApplication::messagePacket(
                    QtWarningMsg, text, "f.cpp", 3, "fn", "cat", timestamp)});
    // fromLatin1() turns each byte of the literal into the character of the same number, so
    // control bytes arrive as they are. The line number stands in the pattern for the sake of the
    // digit it prints.
    const LogcatRun run = runAgainst(
            sent, {QStringLiteral("--pattern"),
                   QString::fromLatin1(literal) + QStringLiteral("%{time process}|%{line}|%{message}")});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.output, QByteArray(literal + shown + "|3|" + text + '\n'));
}

void tst_LogcatOutput::jsonStrings_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QByteArray>("category");

    QTest::newRow("quotes") << QByteArray("say \"hi\"") << QByteArray("\"q\".cpp")
                            << QByteArray("operator\"\"_ms") << QByteArray("app.\"x\"");
    // The text holds a backslash followed by "u0041". It has to come back as those six characters
    // and not as the letter A, which is what happens if the backslash is not escaped.
    QTest::newRow("backslashes") << QByteArray("C:\\new\\table \\u0041 \\")
                                 << QByteArray("C:\\src\\main.cpp") << QByteArray("f\\")
                                 << QByteArray("\\");
    // The literal is split after "\x01" because the "e" that follows would be read as one more
    // hexadecimal digit.
    QTest::newRow("control characters")
        << QByteArray("a\nb\rc\td\x01" "e\x1b[31mf\x7fg\x1f") << QByteArray("t\tab.cpp")
        << QByteArray("\n") << QByteArray("c\r");
    QTest::newRow("non-ASCII") << QByteArray("h\xc3\xa9llo \xe2\x80\xa8 \xf0\x9f\x98\x80 \xc2\x85")
                               << QByteArray("\xc3\xbc.cpp") << QByteArray("\xe2\x98\xba")
                               << QByteArray("app.\xc3\xbc" "ber");
    QTest::newRow("C1 controls") << QByteArray("\xc2\x9b" "2J \xc2\x80 \xc2\x9f \xc2\xa0")
                                 << QByteArray("\xc2\x85.cpp") << QByteArray("f\xc2\x90")
                                 << QByteArray("c\xc2\x9b");
    // qDebug() without arguments: a message all the same, with a text.
    QTest::newRow("a null text") << QByteArray() << QByteArray("a.cpp") << QByteArray("f")
                                 << QByteArray("c");
}

// Sends one message and reads the JSON back with Qt's parser, so the fields are compared by value,
// whatever escapes were used. The form of the escapes is left to jsonEscapesInEveryPlace().
void tst_LogcatOutput::jsonStrings()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, function);
    QFETCH(QByteArray, category);

    const QByteArray sent = FakeApplication::helloOffering()
            + FakeApplication::service({FakeApplication::messagePacket(
                    QtWarningMsg, text, file, 3, function, category, 7)});
    const LogcatRun run = runAgainst(sent, {QStringLiteral("--json")});
    QCOMPARE(run.status, 0);
    // One message is one line, even where its text has newlines in it.
    QCOMPARE(lines(run.output).size(), 1);
    QJsonParseError error;
    // After a failed parse object() is simply empty, so the error is checked before any field is
    // looked at.
    const QJsonObject object = QJsonDocument::fromJson(run.output, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError,
             qPrintable(error.errorString() + QStringLiteral(": ")
                        + QString::fromUtf8(run.output)));
    QCOMPARE(object.value(QLatin1String("text")).toString().toUtf8(), text);
    QCOMPARE(object.value(QLatin1String("file")).toString().toUtf8(), file);
    QCOMPARE(object.value(QLatin1String("function")).toString().toUtf8(), function);
    QCOMPARE(object.value(QLatin1String("category")).toString().toUtf8(), category);
    // The comparison above cannot tell a missing or null value from an empty text: toString()
    // gives an empty string for each, and a null QByteArray equals an empty one. This line makes
    // sure that the null text is written as a string.
    QVERIFY(object.value(QLatin1String("text")).isString());
    // Valid UTF-8 needs no copy of its bytes.
    QVERIFY(!run.output.contains("Base64"));
    // Nothing in the line itself can drive a terminal that shows it: no C0
    // control but its end, and no C1 control (U+0080 to U+009F).
    const QByteArray line = run.output.left(run.output.size() - 1);
    for (int i = 0; i < line.size(); ++i) {
        const auto byte = uchar(line.at(i));
        // DEL passes, as it lies above 0x20. A byte 0xc2 starts a two-byte character, which is a
        // C1 control if the second byte is below 0xa0, so U+00A0 passes as well. The bound on i
        // keeps at() inside the line.
        QVERIFY2(byte >= 0x20 && !(byte == 0xc2 && i + 1 < line.size() && uchar(line.at(i + 1)) < 0xa0),
                 line.mid(i).toPercentEncoding().constData());
    }
}

void tst_LogcatOutput::jsonEscapesInEveryPlace_data()
{
    QTest::addColumn<QByteArray>("special");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("quote") << QByteArray("\"") << QByteArray("\\\"");
    QTest::newRow("backslash") << QByteArray("\\") << QByteArray("\\\\");
    QTest::newRow("newline") << QByteArray("\n") << QByteArray("\\n");
    QTest::newRow("a C0 control") << QByteArray("\x01") << QByteArray("\\u0001");
    QTest::newRow("ESC") << QByteArray("\x1b") << QByteArray("\\u001b");
    // JSON asks for escapes for the quote, the backslash and what lies below 0x20, so DEL may
    // stand as it is. The C1 control in the next row is escaped although JSON would allow it raw.
    QTest::newRow("DEL, as it is") << QByteArray("\x7f") << QByteArray("\x7f");
    QTest::newRow("a C1 control") << QByteArray("\xc2\x9b") << QByteArray("\\u009b");
    QTest::newRow("non-ASCII, as it is") << QByteArray("\xc3\xa9") << QByteArray("\xc3\xa9");
}

// The scan for what needs an escape reads many bytes at once: the one byte
// that needs one, in every place of a text around those blocks, is written
// exactly, and all around it as it is.
void tst_LogcatOutput::jsonEscapesInEveryPlace()
{
    QFETCH(QByteArray, special);
    QFETCH(QByteArray, written);

    // The special character takes each position from 0 to 39, with as many letters "a" before it
    // and the rest of the 40 as "b" after it. At least one "b" thus follows it, so it is not the
    // last character of the text.
    constexpr int length = 40;
    QByteArrayList packets;
    QByteArrayList expected;
    for (int place = 0; place < length; ++place) {
        const QByteArray before(place, 'a');
        const QByteArray after(length - place, 'b');
        packets << FakeApplication::messagePacket(QtWarningMsg, before + special + after,
                                                  before + special + after + ".cpp", 3,
                                                  "f", "c", 7);
        // Just the tail of the line, from the file on, because the fields before it include times
        // that change from run to run. File and text carry the same content at different offsets
        // in the line.
        expected << ",\"file\":\"" + before + written + after + ".cpp\",\"line\":3,"
                        "\"function\":\"f\",\"text\":\"" + before + written + after + "\"}";
    }
    const LogcatRun run = runAgainst(FakeApplication::helloOffering()
                                             + FakeApplication::service(packets),
                                     {QStringLiteral("--json")});
    QCOMPARE(run.status, 0);
    const QByteArrayList shown = lines(run.output);
    // Has to hold before the loop below, which reads this many lines by index.
    QCOMPARE(shown.size(), length);
    for (int place = 0; place < length; ++place)
        QVERIFY2(shown.at(place).endsWith(expected.at(place)), shown.at(place).constData());
}

void tst_LogcatOutput::jsonTimes()
{
    const QByteArray sent = FakeApplication::helloOffering()
            + FakeApplication::service({
                    FakeApplication::messagePacket(QtWarningMsg, "a", "f.cpp", 3, "fn", "c",
                                                   2500000000),
                    FakeApplication::messagePacket(QtWarningMsg, "b", "f.cpp", 3, "fn", "c",
                                                   1500000000)});
    const LogcatRun run = runAgainst(sent, {QStringLiteral("--json")});
    QCOMPARE(run.status, 0);
    const QByteArrayList shown = lines(run.output);
    QCOMPARE(shown.size(), 2);
    // Each line is a JSON document of its own, so the output is parsed line by line and not as a
    // whole.
    const QJsonObject first = QJsonDocument::fromJson(shown.at(0)).object();
    const QJsonObject second = QJsonDocument::fromJson(shown.at(1)).object();
    const auto time = [](const QJsonObject &object, const char *field) {
        return QDateTime::fromString(object.value(QLatin1String(field)).toString(),
                                     Qt::ISODateWithMs);
    };
    // Comes first because the comparisons after it would mean nothing between two times that
    // failed to parse.
    QVERIFY(time(first, "received").isValid());
    QCOMPARE(time(first, "logged"), time(first, "received"));
    // The first message has the later timestamp and sets the clock offset. The second is 1.5 s
    // against 2.5 s, so it was logged 1000 ms earlier, although both arrived together.
    QCOMPARE(time(second, "logged"), time(first, "logged").addMSecs(-1000));
    // The raw nanoseconds go out as a JSON number. A double holds whole numbers up to 2^53
    // exactly, so this comparison is exact.
    QCOMPARE(second.value(QLatin1String("timestamp")).toDouble(), 1500000000.0);
    // Runs are counted from 1, and both messages belong to the first.
    QCOMPARE(second.value(QLatin1String("run")).toInt(), 1);
}

void tst_LogcatOutput::loggedTimesOfEachRun()
{
    // The application starts again, and its clock with it: the second run's
    // timestamps are placed by the second run's own messages, not by the
    // first's, whose clock began 100 s earlier.
    const auto run = [](qint64 timestamp) -> QByteArray {
        return FakeApplication::helloOffering()
                + FakeApplication::service({FakeApplication::messagePacket(
                        QtWarningMsg, "m", "f.cpp", 3, "fn", "c", timestamp)});
    };
    // One entry for each run, with messages at 100 s and at 1 s on their clocks. If the offset of
    // the first run were kept, the second message would seem to be logged 99 s before it arrived.
    FakeApplication application(QByteArrayList{run(100000000000), run(1000000000)});
    // The string passed last is the run field as it appears in the second run's line, the sign
    // that both messages have been written.
    const LogcatRun followed = followLogcat(
            {QStringLiteral("--json"), QString::number(application.port())}, "\"run\":2");
    QCOMPARE(followed.status, 0);
    const QByteArrayList shown = lines(followed.output);
    QCOMPARE(shown.size(), 2);
    for (const QByteArray &line : shown) {
        // Each run's message is its run's fastest: logged as it arrived.
        const QJsonObject message = QJsonDocument::fromJson(line).object();
        QCOMPARE(message.value(QLatin1String("logged")), message.value(QLatin1String("received")));
    }
}

void tst_LogcatOutput::closedOutput()
{
    // Started with its standard output closed, qtlogcat's first file
    // descriptor would otherwise take its place, and its writes go there.
    FakeApplication application(sentMessages(), true);
    // The redirection >&- makes bash start qtlogcat with descriptor 1 closed.
    const LogcatRun run = runProgram(
            QStringLiteral("bash"),
            {QStringLiteral("-c"), QStringLiteral("'%1' %2 >&-").arg(QStringLiteral(LOGCAT)).arg(application.port())});
    // Status 1, for a failure while running; a refused argument gives 2, as in priorityWords().
    // The exact message also shows that nothing else was reported.
    QCOMPARE(run.status, 1);
    QCOMPARE(run.errors, QByteArray("qtlogcat: standard output is closed\n"));
}

void tst_LogcatOutput::targets_data()
{
    QTest::addColumn<QString>("target");

    // %1 is the port, which follows the last colon: an IPv6 address holds
    // colons of its own. This one is mapped from IPv4, so that it still
    // reaches the fake application on 127.0.0.1.
    QTest::newRow("a port alone") << QStringLiteral("%1");
    QTest::newRow("host and port") << QStringLiteral("127.0.0.1:%1");
    QTest::newRow("IPv6, in brackets") << QStringLiteral("[::ffff:127.0.0.1]:%1");
}

void tst_LogcatOutput::targets()
{
    QFETCH(QString, target);

    FakeApplication application(FakeApplication::helloOffering()
                                        + FakeApplication::service({FakeApplication::messagePacket(
                                                QtWarningMsg, "reached", "f.cpp", 3, "fn", "c", 0)}),
                                true);
    const LogcatRun run = runLogcat(
            {QStringLiteral("-o"), QStringLiteral("cat"), target.arg(application.port())});
    // Compared first, so that a target which could not be parsed or reached shows its message in
    // the failure.
    QCOMPARE(run.errors, QByteArray());
    QCOMPARE(run.status, 0);
    QCOMPARE(run.output, QByteArray("reached\n"));
}

void tst_LogcatOutput::applicationThatDoesNotAnswer_data()
{
    QTest::addColumn<QStringList>("arguments");
    // How many times the notice about rules must appear on standard error.
    QTest::addColumn<int>("told");
    QTest::newRow("rules asked for") << QStringList{QStringLiteral("--rules"),
                                                    QStringLiteral("qt.*=true")} << 1;
    QTest::newRow("no rules") << QStringList() << 0;
}

// An application whose plugin knows no request is told of once, where the
// user gave rules that it would have had to apply.
void tst_LogcatOutput::applicationThatDoesNotAnswer()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, told);
    // Only the hello is sent, no service, and the flag is false where the other tests pass true.
    FakeApplication application(FakeApplication::helloOffering(), false);
    // qtlogcat inherits the environment of this process. The 200 ms lie well within the 1500 ms
    // given to the run, so the notice has time to appear.
    qputenv("DEBUGMESSAGES_TEST_ANSWER_TIMEOUT_MS", "200");
    const LogcatRun run =
            runLogcat(arguments + QStringList{QString::number(application.port())}, 1500);
    // Before the checks, because a failed check returns at once and would leave the short timeout
    // set for the tests that follow.
    qunsetenv("DEBUGMESSAGES_TEST_ANSWER_TIMEOUT_MS");
    // qtlogcat has to be still running when its time is up: an application that does not answer is
    // a reason for a notice, not for giving up.
    QVERIFY(run.timedOut);
    // Counts the whole sentence, so a notice that is repeated fails the test just as a missing one
    // does.
    QCOMPARE(run.errors.count("qtlogcat: the application does not take logging rules from its "
                              "client (its DebugMessages plugin is older): --rules can only "
                              "filter what it already logs\n"),
             told);
}

// Makes a main() with a QCoreApplication, so no display is needed. The .moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_LogcatOutput)
#include "tst_logcatoutput.moc"

// SPDX-License-Identifier: BSD-3-Clause
#include <hostprocess.h>

#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qtemporarydir.h>
#include <QtTest/QtTest>

// qtlogcat against the test host, through Qt's real connector.
class tst_LogcatTool : public QObject
{
    Q_OBJECT

private slots:
    void plainLines();
    void jsonLines();
    void filters_data();
    void filters();
    void waitsForTheApplication();
    void localSocketMode();
    void localSocketPathIsNotAFile();
    void serviceNotOffered();
    void usageErrors_data();
    void usageErrors();

private:
    struct Run
    {
        int status = -1;
        QByteArrayList lines;
        QByteArray errors;
    };
    // Runs qtlogcat against a host that logs the "fields" set and quits.
    Run runAgainstHost(const QStringList &arguments);
};

namespace {
void startTool(QProcess *tool, const QStringList &arguments)
{
    tool->start(QStringLiteral(LOGCAT), arguments);
    QVERIFY(tool->waitForStarted());
}

// waitForFinished() answers false for a process that has already ended.
bool waitUntilEnded(QProcess *tool)
{
    return tool->state() == QProcess::NotRunning || tool->waitForFinished(15000);
}

QByteArrayList outputLines(QProcess *tool)
{
    QByteArrayList lines = tool->readAllStandardOutput().split('\n');
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The line without its leading time, which changes from run to run.
QByteArray withoutTime(const QByteArray &line)
{
    int start = 0;
    while (start < line.size() && line.at(start) == ' ')
        ++start;
    return line.mid(line.indexOf(' ', start) + 1);
}
} // namespace

tst_LogcatTool::Run tst_LogcatTool::runAgainstHost(const QStringList &arguments)
{
    Run run;
    const quint16 port = HostProcess::freePort();
    HostProcess host;
    host.start(port);
    QProcess tool;
    startTool(&tool, QStringList{QStringLiteral("--wait"), QStringLiteral("10")} + arguments
                      + QStringList{QString::number(port)});
    if (!host.waitForLine("READY")) {
        qWarning("host: %s\nqtlogcat: %s", host.standardError().constData(),
                 tool.readAllStandardError().constData());
        return run;
    }
    host.run("fields");
    host.run("quit");
    if (!waitUntilEnded(&tool))
        return run;
    run.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.lines = outputLines(&tool);
    run.errors = tool.readAllStandardError();
    return run;
}

void tst_LogcatTool::plainLines()
{
    const Run run = runAgainstHost({QStringLiteral("--color=never")});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.errors, QByteArray());
    QCOMPARE(run.lines.size(), 4);
    QByteArrayList rest;
    for (const QByteArray &line : run.lines) {
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^ *\d+\.\d{3} )"))
                         .match(QString::fromUtf8(line)).hasMatch(), line.constData());
        rest << withoutTime(line);
    }
    QCOMPARE(rest, QByteArrayList({
            "warning  host.category host.cpp:42 void logFields(): hi",
            "debug    default: h\xc3\xa9llo \xe2\x98\xba",
            "info     : ",
            "critical host.critical x.cpp:1 f: second\\nline",
    }));
}

void tst_LogcatTool::jsonLines()
{
    const Run run = runAgainstHost({QStringLiteral("--json"), QStringLiteral("--color=always")});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.lines.size(), 4);
    QJsonArray objects;
    for (const QByteArray &line : run.lines) {
        QJsonParseError error;
        QJsonObject object = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY(object.value(QLatin1String("timestamp")).toDouble() > 0);
        object.remove(QLatin1String("timestamp"));
        // The local time of arrival, in UTC with milliseconds.
        const QString received = object.take(QLatin1String("received")).toString();
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"))
                         .match(received).hasMatch(), qPrintable(received));
        const QDateTime arrival = QDateTime::fromString(received, Qt::ISODateWithMs);
        QVERIFY(qAbs(arrival.secsTo(QDateTime::currentDateTimeUtc())) < 60);
        objects.append(object);
    }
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

void tst_LogcatTool::filters_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArrayList>("texts");

    QTest::newRow("one type") << QStringList{QStringLiteral("--type=info")}
                              << QByteArrayList{""};
    QTest::newRow("a set of types, repeated option")
        << QStringList{QStringLiteral("--type=warning,critical"), QStringLiteral("--type=debug")}
        << QByteArrayList{"hi", "h\xc3\xa9llo \xe2\x98\xba", "second\\nline"};
    QTest::newRow("numeric type") << QStringList{QStringLiteral("--type=1")}
                                  << QByteArrayList{"hi"};
    QTest::newRow("category prefix") << QStringList{QStringLiteral("--category=host.*")}
                                     << QByteArrayList{"hi", "second\\nline"};
    QTest::newRow("categories, repeated")
        << QStringList{QStringLiteral("--category=default"), QStringLiteral("--category=*.critical")}
        << QByteArrayList{"h\xc3\xa9llo \xe2\x98\xba", "second\\nline"};
    QTest::newRow("empty category") << QStringList{QStringLiteral("--category=")}
                                    << QByteArrayList{""};
    QTest::newRow("type and category together")
        << QStringList{QStringLiteral("--category=host.*"), QStringLiteral("--type=critical")}
        << QByteArrayList{"second\\nline"};
}

void tst_LogcatTool::filters()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArrayList, texts);

    const Run run = runAgainstHost(arguments + QStringList{QStringLiteral("--color=never")});
    QCOMPARE(run.status, 0);
    QByteArrayList shown;
    for (const QByteArray &line : run.lines)
        shown << line.mid(line.indexOf(": ") + 2);
    QCOMPARE(shown, texts);
}

void tst_LogcatTool::waitsForTheApplication()
{
    const quint16 port = HostProcess::freePort();
    QProcess tool;
    startTool(&tool, {QStringLiteral("--wait"), QStringLiteral("20"), QString::number(port)});
    // Refused a few times before the application listens.
    QTest::qWait(700);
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
    QVERIFY2(lines.first().endsWith("warning  default: late"), lines.first().constData());
}

void tst_LogcatTool::localSocketMode()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString socket = directory.filePath(QStringLiteral("debug.socket"));
    QProcess tool;
    startTool(&tool, {QStringLiteral("--json"), QStringLiteral("file:") + socket});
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
    QCOMPARE(tool.exitCode(), 1);
    QVERIFY(tool.readAllStandardError().contains("exists and is not a socket"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep me"));
}

void tst_LogcatTool::serviceNotOffered()
{
    // A connector asked for a service no plugin provides offers nothing.
    const quint16 port = HostProcess::freePort();
    HostProcess host;
    host.start(port, QStringLiteral("NoSuchService"));
    QProcess tool;
    startTool(&tool, {QStringLiteral("--wait"), QStringLiteral("10"), QString::number(port)});
    QVERIFY(waitUntilEnded(&tool));
    QCOMPARE(tool.exitCode(), 3);
    QVERIFY(tool.readAllStandardError().contains("offers no debug services"));
}

void tst_LogcatTool::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("error");

    QTest::newRow("no target") << QStringList() << QByteArray("exactly one TARGET");
    QTest::newRow("bad port") << QStringList{QStringLiteral("host:99999")}
                              << QByteArray("is not [HOST:]PORT");
    QTest::newRow("unknown type") << QStringList{QStringLiteral("--type=loud"), QStringLiteral("1")}
                                  << QByteArray("unknown message type \"loud\"");
    QTest::newRow("bad colour") << QStringList{QStringLiteral("--color=sometimes"),
                                               QStringLiteral("1")}
                                << QByteArray("--color takes");
}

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

QTEST_GUILESS_MAIN(tst_LogcatTool)
#include "tst_logcattool.moc"

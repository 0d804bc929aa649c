// SPDX-License-Identifier: BSD-3-Clause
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
    void patterns_data();
    void patterns();
    void processTime_data();
    void processTime();
    void jsonStrings_data();
    void jsonStrings();
};

namespace {
struct Message
{
    QtMsgType type;
    QByteArray text;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    qint64 timestamp;
};

// What a C++ and a QML application log, in the context Qt gives them.
const QVector<Message> &messages()
{
    static const QVector<Message> all = {
        {QtWarningMsg, "frame took 19 ms", "qrc:/main.qml", 15, "onTriggered", "qml", 2201000000},
        {QtDebugMsg, "h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80", nullptr, 0, nullptr,
         "default", 3000000},
        {QtInfoMsg, "", "", -7, "", "", 0},
        {QtCriticalMsg, "disk \"data\" is full", "src/storage.cpp", 88,
         "bool Storage::write(const QByteArray &)", "app.storage", 4001000000},
        {QtWarningMsg, "no category", "a.cpp", 1, "f", nullptr, 5000000000},
    };
    return all;
}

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
    FakeApplication application(sent, true);
    return runLogcat(arguments + QStringList{QString::number(application.port())});
}

QByteArrayList lines(const QByteArray &output)
{
    QByteArrayList result = output.split('\n');
    if (result.last().isEmpty())
        result.removeLast();
    return result;
}
} // namespace

void tst_LogcatOutput::patterns_data()
{
    QTest::addColumn<QString>("pattern");
    // What Qt's own formatter is given in this process, for the expected
    // lines: the pattern without what describes the logging process.
    QTest::addColumn<QString>("qtPattern");

    const auto same = [](const char *pattern) {
        QTest::newRow(pattern) << QString::fromUtf8(pattern) << QString::fromUtf8(pattern);
    };
    same("%{message}");
    same("%{type}: %{message}");
    same("%{category}|%{file}|%{line}|%{function}|%{message}");
    same("%{if-debug}D%{endif}%{if-info}I%{endif}%{if-warning}W%{endif}"
         "%{if-critical}C%{endif}%{if-fatal}F%{endif}"
         "%{if-category}[%{category}] %{endif}%{message}");
    same("literal \\ \"text\" % {} h\xc3\xa9 %{message} %{line}");
    QTest::newRow("placeholders of the logging process print nothing")
        << QStringLiteral("<%{pid}%{threadid}%{qthreadptr}%{appname}%{time boot}"
                          "%{backtrace depth=2 separator=\"|\"}>%{message}")
        << QStringLiteral("<>%{message}");
}

void tst_LogcatOutput::patterns()
{
    QFETCH(QString, pattern);
    QFETCH(QString, qtPattern);

    QByteArrayList expected;
    qSetMessagePattern(qtPattern);
    for (const Message &m : messages()) {
        const auto orNull = [](const QByteArray &bytes) {
            return bytes.isNull() ? nullptr : bytes.constData();
        };
        const QMessageLogContext context(orNull(m.file), m.line, orNull(m.function),
                                         orNull(m.category));
        expected << qFormatLogMessage(m.type, context, QString::fromUtf8(m.text)).toUtf8();
    }
    qSetMessagePattern(QString());

    const LogcatRun run = runAgainst(sentMessages(), {QStringLiteral("--pattern"), pattern});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.errors, QByteArray());
    QCOMPARE(lines(run.output), expected);
}

void tst_LogcatOutput::processTime_data()
{
    QTest::addColumn<qint64>("timestamp");
    QTest::addColumn<QByteArray>("shown");

    // As Qt writes %{time process}: whole milliseconds, truncated.
    QTest::newRow("zero") << qint64(0) << QByteArray("     0.000");
    QTest::newRow("below a millisecond") << qint64(999999) << QByteArray("     0.000");
    QTest::newRow("one and a half seconds") << qint64(1500000000) << QByteArray("     1.500");
    QTest::newRow("minutes") << qint64(123456789012) << QByteArray("   123.456");
    QTest::newRow("wider than the field") << qint64(1234567890123456)
                                          << QByteArray("1234567.890");
}

void tst_LogcatOutput::processTime()
{
    QFETCH(qint64, timestamp);
    QFETCH(QByteArray, shown);

    const QByteArray sent = FakeApplication::helloOffering()
            + FakeApplication::service({FakeApplication::messagePacket(
                    QtWarningMsg, "text", "f.cpp", 3, "fn", "cat", timestamp)});
    const LogcatRun run = runAgainst(sent, {QStringLiteral("--pattern"),
                                            QStringLiteral("%{time process}|%{message}")});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.output, shown + "|text\n");
}

void tst_LogcatOutput::jsonStrings_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QByteArray>("category");

    QTest::newRow("quotes") << QByteArray("say \"hi\"") << QByteArray("\"q\".cpp")
                            << QByteArray("operator\"\"_ms") << QByteArray("app.\"x\"");
    QTest::newRow("backslashes") << QByteArray("C:\\new\\table \\u0041 \\")
                                 << QByteArray("C:\\src\\main.cpp") << QByteArray("f\\")
                                 << QByteArray("\\");
    QTest::newRow("control characters")
        << QByteArray("a\nb\rc\td\x01" "e\x1b[31mf\x7fg\x1f") << QByteArray("t\tab.cpp")
        << QByteArray("\n") << QByteArray("c\r");
    QTest::newRow("non-ASCII") << QByteArray("h\xc3\xa9llo \xe2\x80\xa8 \xf0\x9f\x98\x80 \xc2\x85")
                               << QByteArray("\xc3\xbc.cpp") << QByteArray("\xe2\x98\xba")
                               << QByteArray("app.\xc3\xbc" "ber");
}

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
    QCOMPARE(lines(run.output).size(), 1);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(run.output, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError,
             qPrintable(error.errorString() + QStringLiteral(": ")
                        + QString::fromUtf8(run.output)));
    QCOMPARE(object.value(QLatin1String("text")).toString().toUtf8(), text);
    QCOMPARE(object.value(QLatin1String("file")).toString().toUtf8(), file);
    QCOMPARE(object.value(QLatin1String("function")).toString().toUtf8(), function);
    QCOMPARE(object.value(QLatin1String("category")).toString().toUtf8(), category);
    // Valid UTF-8 needs no copy of its bytes.
    QVERIFY(!run.output.contains("Base64"));
}

QTEST_GUILESS_MAIN(tst_LogcatOutput)
#include "tst_logcatoutput.moc"

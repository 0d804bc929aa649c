// SPDX-License-Identifier: BSD-3-Clause
#include <outputfields.h>

#include <QtCore/qfile.h>
#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qset.h>
#include <QtTest/QtTest>

// qtlogcat --help, its manual page and the README tell the same outputs,
// placeholders, fields and exit statuses: those of the one table that
// --help prints.
class tst_LogcatDocs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyEntryTold_data();
    void everyEntryTold();
    void nothingBesideTheTable_data();
    void nothingBesideTheTable();

private:
    // Each output's part of each document, as plain text.
    QString part(const QString &document, OutputFields::Output output) const;

    QString help;
    QString manual;
    QString readme;
};

namespace {
QString readFile(const char *path)
{
    QFile file(QString::fromUtf8(path));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The manual page's text without roff's fonts and escapes.
QString plainRoff(QString text)
{
    text.remove(QRegularExpression(QStringLiteral(R"(\\f[BIRP])")));
    return text.replace(QLatin1String("\\-"), QLatin1String("-"))
            .replace(QLatin1String("\\e"), QLatin1String("\\"));
}

// From the line that starts with from to the next line that starts with
// one of until, or the end.
QString between(const QString &text, const QString &from, const QStringList &until)
{
    const int start = text.indexOf(QRegularExpression(
            QStringLiteral("^") + QRegularExpression::escape(from), QRegularExpression::MultilineOption));
    if (start < 0)
        return QString();
    int end = text.size();
    for (const QString &next : until) {
        const int at = text.indexOf(QRegularExpression(
                QStringLiteral("^") + QRegularExpression::escape(next),
                QRegularExpression::MultilineOption), start + from.size());
        if (at >= 0)
            end = qMin(end, at);
    }
    return text.mid(start, end - start);
}

const char *const documents[] = {"help", "manual", "README"};

// What each output's names look like where a document names one.
QRegularExpression namesOf(OutputFields::Output output)
{
    switch (output) {
    case OutputFields::Placeholder:
        return QRegularExpression(QStringLiteral(R"(%\{[a-z][a-z -]*\})"));
    case OutputFields::ExportField:
        return QRegularExpression(QStringLiteral(R"(\b(?:QT|CODE)_[A-Z_]+\b)"));
    case OutputFields::ExitStatus:
        return QRegularExpression(QStringLiteral(R"(^\.B ([0-9]+)$|^- \*\*([0-9]+)\*\*|^  ([0-9]+) )"),
                                  QRegularExpression::MultilineOption);
    default:
        return QRegularExpression();
    }
}
} // namespace

void tst_LogcatDocs::initTestCase()
{
    QProcess tool;
    tool.start(QStringLiteral(LOGCAT), {QStringLiteral("--help")});
    QVERIFY(tool.waitForFinished(10000));
    QCOMPARE(tool.exitCode(), 0);
    help = QString::fromUtf8(tool.readAllStandardOutput());
    manual = plainRoff(readFile(MANUAL));
    readme = readFile(README);
    QVERIFY(!help.isEmpty() && !manual.isEmpty() && !readme.isEmpty());
}

QString tst_LogcatDocs::part(const QString &document, OutputFields::Output output) const
{
    static const char *const helpHeadings[] = {
        "The short output's columns:", "--pattern's placeholders:", "--output=json's fields:",
        "--output=export's fields:", "Exit status:"};
    static const char *const manualSections[] = {".SH DESCRIPTION", ".SH PATTERNS", ".SH JSON",
                                                 ".SH JOURNAL", ".SH EXIT STATUS"};
    static const char *const readmeParts[] = {
        "The short output's columns", "- **`--pattern`**", "- **`--json`**",
        "### Into the systemd journal", "### Exit status"};
    if (document == QLatin1String("help"))
        return between(help, QLatin1String(helpHeadings[output]), {QStringLiteral("\n")});
    if (document == QLatin1String("manual"))
        return between(manual, QLatin1String(manualSections[output]), {QStringLiteral(".SH ")});
    const QString qtlogcat = between(readme, QStringLiteral("## Reading the log: qtlogcat"),
                                     {QStringLiteral("## The Debian packages")});
    // A bullet of the list of options, or a section of its own.
    const bool bullet = readmeParts[output][0] == '-';
    return between(qtlogcat, QLatin1String(readmeParts[output]),
                   {bullet ? QStringLiteral("- **") : QStringLiteral("### "),
                    QStringLiteral("### "), QStringLiteral("```")});
}

void tst_LogcatDocs::everyEntryTold_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<int>("output");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("meaning");
    for (const char *document : documents) {
        for (const OutputFields::Entry &entry : OutputFields::entries()) {
            QTest::addRow("%s: %s", document, entry.name)
                    << QString::fromLatin1(document) << int(entry.output)
                    << QString::fromLatin1(entry.name) << QString::fromLatin1(entry.meaning);
        }
    }
}

void tst_LogcatDocs::everyEntryTold()
{
    QFETCH(QString, document);
    QFETCH(int, output);
    QFETCH(QString, name);
    QFETCH(QString, meaning);

    const QString text = part(document, OutputFields::Output(output));
    QVERIFY2(!text.isEmpty(), "the document has no part for this output");
    if (document == QLatin1String("help")) {
        // Each entry on a line of its own, its meaning beside it.
        const QString line = text.simplified();
        QVERIFY2(line.contains(name + QLatin1Char(' ') + meaning), qPrintable(text));
        return;
    }
    // <field>Base64 is written with the field's name in italics or brackets.
    const QString told = name.startsWith(QLatin1String("<field>")) ? name.mid(7) : name;
    QVERIFY2(text.contains(told), qPrintable(text));
}

void tst_LogcatDocs::nothingBesideTheTable_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<int>("output");
    for (const char *document : documents) {
        for (int output : {OutputFields::Placeholder, OutputFields::ExportField,
                           OutputFields::ExitStatus}) {
            QTest::addRow("%s: %d", document, output) << QString::fromLatin1(document) << output;
        }
    }
}

// What a document names for an output is in the table: a placeholder, a
// field or a status that --help does not tell would be one it contradicts.
void tst_LogcatDocs::nothingBesideTheTable()
{
    QFETCH(QString, document);
    QFETCH(int, output);

    QSet<QString> known;
    for (const OutputFields::Entry &entry : OutputFields::entries()) {
        if (entry.output != output)
            continue;
        known << QString::fromLatin1(entry.name);
        // The rest of a family that one entry stands for (%{if-info} ...).
        QRegularExpressionMatchIterator it =
                namesOf(OutputFields::Output(output)).globalMatch(QLatin1String(entry.meaning));
        while (it.hasNext())
            known << it.next().captured(0);
    }
    if (output == OutputFields::Placeholder)
        known << QStringLiteral("%{endif}") << QStringLiteral("%{if-type}");

    QSet<QString> told;
    QRegularExpressionMatchIterator it =
            namesOf(OutputFields::Output(output)).globalMatch(part(document, OutputFields::Output(output)));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        QString name = match.captured(0);
        for (int group = 1; group <= match.lastCapturedIndex(); ++group) {
            if (!match.captured(group).isEmpty())
                name = match.captured(group);
        }
        told << name;
    }
    QVERIFY(!told.isEmpty());
    const QSet<QString> unknown = told - known;
    QVERIFY2(unknown.isEmpty(), qPrintable(QStringList(unknown.values()).join(QLatin1String(", "))));
    if (output == OutputFields::ExitStatus) {
        const QSet<QString> untold = known - told;
        QVERIFY2(untold.isEmpty(), qPrintable(QStringList(untold.values()).join(QLatin1String(", "))));
    }
}

QTEST_GUILESS_MAIN(tst_LogcatDocs)
#include "tst_logcatdocs.moc"

// SPDX-License-Identifier: BSD-3-Clause
#include <qloggingruleset.h>

#include <QtCore/qloggingcategory.h>
#include <QtTest/QtTest>

#include <memory>

// The client's rules are matched by our own copy of Qt's rule engine, which
// Qt does not export. Qt's engine is the judge: each set of rules is given to
// it as this process's filter rules, and every category name of the table
// is asked, for each type, what Qt decided and what ours decides.
class tst_LoggingRuleSet : public QObject
{
    Q_OBJECT

private slots:
    void decidesAsQt_data();
    void decidesAsQt();
};

namespace {
const QByteArray categoryNames[] = {
    "app", "app.net", "app.net.ssl", "net.app", "x.app.y", "qt", "qt.qpa.xcb", "qt.network.ssl",
    "qtx", "a.b.a", "x.a.y.a", "debug", "app.debug", "default", "qml", "js", "", "ap", "a*b",
    "a/b", "a\\b", "caf\xc3\xa9", "a%b",
};
const QtMsgType types[] = {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg};

// What Qt's default filter enables before any rule: everything, but debug
// for Qt's own categories.
bool enabledWithoutRules(const QByteArray &name, QtMsgType type)
{
    return !(type == QtDebugMsg && (name == "qt" || name.startsWith("qt.")));
}
} // namespace

void tst_LoggingRuleSet::decidesAsQt_data()
{
    QTest::addColumn<QByteArray>("rules");
    QTest::newRow("none") << QByteArray();
    QTest::newRow("one category") << QByteArray("app=false");
    QTest::newRow("a type") << QByteArray("app.debug=false;app.warning=false");
    QTest::newRow("later wins") << QByteArray("app=false;app=true;app.info=false");
    QTest::newRow("star at the end") << QByteArray("app.*=false");
    QTest::newRow("star at the start") << QByteArray("*.app=false;*a=false");
    QTest::newRow("star at both ends") << QByteArray("*net*=false");
    QTest::newRow("first match not at the end") << QByteArray("*.a=false");
    QTest::newRow("star alone, and a type") << QByteArray("*=false;*.critical=true");
    QTest::newRow("two stars") << QByteArray("**=false");
    QTest::newRow("star inside, ignored") << QByteArray("a*b=false;app=false");
    QTest::newRow("Qt's own debug") << QByteArray("qt.*=true;qt.network.ssl.debug=true");
    QTest::newRow("Qt's own, then off") << QByteArray("qt.qpa.*.debug=true;qt*=false");
    QTest::newRow("white space") << QByteArray("  app . net = false ;\n app.net = false \n");
    QTest::newRow("malformed values") << QByteArray("app=False;app=1;app=;app==false;=false");
    QTest::newRow("no value") << QByteArray("app;app.net=false");
    QTest::newRow("sections") << QByteArray("[Other]\napp=false\n[rules]\napp.net=false");
    QTest::newRow("comment") << QByteArray("app=false\n; app.net=false");
    QTest::newRow("escapes") << QByteArray("a%2Fb.debug=false;a%25b=false");
    QTest::newRow("escapes of four digits") << QByteArray("a%U002Fb.info=false;a%U0025b=false");
    QTest::newRow("backslash") << QByteArray("a\\b.info=false");
    QTest::newRow("UTF-8") << QByteArray("caf%C3%A9=false");
    QTest::newRow("only a type") << QByteArray(".debug=false;debug=false");
    QTest::newRow("type of a type") << QByteArray("app.debug.debug=false;app.debug.info=false");
}

void tst_LoggingRuleSet::decidesAsQt()
{
    QFETCH(QByteArray, rules);
    const QLoggingRuleSet ours(rules);
    // setFilterRules takes lines; QT_LOGGING_RULES, whose syntax the client
    // speaks, takes ';' as a newline too.
    QByteArray lines = rules;
    lines.replace(';', '\n');
    QLoggingCategory::setFilterRules(QString::fromLatin1(lines));
    for (const QByteArray &name : categoryNames) {
        const QLoggingCategory qt(name.constData());
        for (const QtMsgType type : types) {
            const int decision = ours.decision(name.constData(), name.size(), type);
            const bool oursEnabled = decision > 0 || (decision == 0 && enabledWithoutRules(name, type));
            if (oursEnabled != qt.isEnabled(type))
                QFAIL(qPrintable(QStringLiteral("category \"%1\", type %2: Qt says %3, ours %4")
                                         .arg(QString::fromLatin1(name))
                                         .arg(type)
                                         .arg(qt.isEnabled(type))
                                         .arg(oursEnabled)));
        }
    }
    QLoggingCategory::setFilterRules(QString());
}

QTEST_GUILESS_MAIN(tst_LoggingRuleSet)
#include "tst_loggingruleset.moc"

// SPDX-License-Identifier: BSD-3-Clause
#include "joiningthread.h"

#include <qclientloggingrules.h>

#include <QtCore/qloggingcategory.h>
#include <QtTest/QtTest>

#include <atomic>
#include <memory>
#include <vector>

// The client's rules change while threads make categories and ask what to
// do with their messages, as an application's threads do during a flood:
// Qt calls the filter under its registry lock from each of them. Nothing may
// deadlock, race or leave a category other than the application's own
// configuration makes it once the rules are cleared.
class tst_ClientRulesConcurrency : public QObject
{
    Q_OBJECT

private slots:
    void rulesChangeWhileCategoriesAreMade();
};

void tst_ClientRulesConcurrency::rulesChangeWhileCategoriesAreMade()
{
    constexpr int threads = 6;
    constexpr int categoriesPerThread = 2000;
    std::atomic<bool> stop{false};
    std::atomic<int> wrongVerdicts{0};
    std::vector<std::vector<std::unique_ptr<QLoggingCategory>>> made(threads);
    std::vector<std::vector<QByteArray>> names(threads);
    for (int t = 0; t < threads; ++t) {
        for (int c = 0; c < categoriesPerThread; ++c)
            names[t].push_back("qt.flood." + QByteArray::number(t) + '.' + QByteArray::number(c));
    }
    // The application's own rules, so that its configuration is not simply
    // Qt's default.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.flood.*.warning=false"));
    {
        std::vector<JoiningThread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (const QByteArray &name : names[t]) {
                    made[t].push_back(std::make_unique<QLoggingCategory>(name.constData()));
                    // Critical is never mentioned by any rule: it goes to both.
                    const QClientLoggingRules::Verdict verdict =
                            QClientLoggingRules::verdict(name.constData(), QtCriticalMsg);
                    if (!verdict.toClient || !verdict.toApplication)
                        ++wrongVerdicts;
                    QClientLoggingRules::verdict(name.constData(), QtDebugMsg);
                }
            });
        }
        JoiningThread changer([&] {
            const QLoggingRuleSet rules("qt.flood.*.debug=true;qt.flood.*.info=false");
            while (!stop.load()) {
                QClientLoggingRules::apply(rules);
                QClientLoggingRules::clear();
            }
        });
        for (JoiningThread &worker : workers)
            worker.join();
        stop = true;
    }
    QCOMPARE(wrongVerdicts.load(), 0);

    // In force for every category, those made meanwhile too.
    QClientLoggingRules::apply(QLoggingRuleSet("qt.flood.*.debug=true;qt.flood.*.info=false"));
    for (const auto &ofThread : made) {
        for (const auto &category : ofThread) {
            QVERIFY(category->isDebugEnabled());
            QVERIFY(category->isInfoEnabled()); // the application's own wants it
            const QClientLoggingRules::Verdict debug =
                    QClientLoggingRules::verdict(category->categoryName(), QtDebugMsg);
            QVERIFY(debug.toClient && !debug.toApplication);
            const QClientLoggingRules::Verdict info =
                    QClientLoggingRules::verdict(category->categoryName(), QtInfoMsg);
            QVERIFY(!info.toClient && info.toApplication);
        }
    }
    QClientLoggingRules::clear();
    QVERIFY(!QClientLoggingRules::inForce());
    for (const auto &ofThread : made) {
        for (const auto &category : ofThread) {
            QVERIFY(!category->isDebugEnabled());
            QVERIFY(category->isInfoEnabled());
            QVERIFY(!category->isWarningEnabled());
            QVERIFY(category->isCriticalEnabled());
        }
    }
    QLoggingCategory::setFilterRules(QString());
}

QTEST_GUILESS_MAIN(tst_ClientRulesConcurrency)
#include "tst_clientrules.moc"

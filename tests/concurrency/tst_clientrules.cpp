// SPDX-License-Identifier: BSD-3-Clause
#include "joiningthread.h"

#include <qclientloggingrules.h>
#include <qverdictcache.h>

#include <QtCore/qloggingcategory.h>
#include <QtTest/QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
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
    void plainNamesFollowEachRuleSet();
    void namesFoundWhileTheCacheGrows();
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
                // As the service pauses between walks: Qt's registry lock is
                // not fair, and a walk that follows at once can keep the
                // threads that make categories out of it for as long as a
                // slow machine lets it.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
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
            // A debug message let through while the rules were in force
            // may reach the handler only now: it still is not the
            // application's.
            QVERIFY(QClientLoggingRules::judging());
            QVERIFY(!QClientLoggingRules::verdict(category->categoryName(), QtDebugMsg).toApplication);
            QVERIFY(QClientLoggingRules::verdict(category->categoryName(), QtInfoMsg).toApplication);
        }
    }
    QLoggingCategory::setFilterRules(QString());
}

// A name that no QLoggingCategory has is judged once per set of rules, and
// judged again under the next one.
void tst_ClientRulesConcurrency::plainNamesFollowEachRuleSet()
{
    const char *const name = "plain.name";
    const auto toClient = [&](QtMsgType type) {
        const QClientLoggingRules::Verdict verdict = QClientLoggingRules::verdict(name, type);
        // Nothing of the application's filters it.
        return verdict.toApplication ? int(verdict.toClient) : -1;
    };
    QClientLoggingRules::apply(QLoggingRuleSet("plain.*=false"));
    QCOMPARE(toClient(QtWarningMsg), 0);
    QCOMPARE(toClient(QtWarningMsg), 0);
    QClientLoggingRules::apply(QLoggingRuleSet("plain.*=false;plain.name.warning=true"));
    QCOMPARE(toClient(QtWarningMsg), 1);
    QCOMPARE(toClient(QtInfoMsg), 0);
    QClientLoggingRules::apply(QLoggingRuleSet("other=false"));
    QCOMPARE(toClient(QtInfoMsg), 1);
    QClientLoggingRules::apply(QLoggingRuleSet("*=false"));
    QCOMPARE(toClient(QtCriticalMsg), 0);
    QClientLoggingRules::clear();
    QCOMPARE(toClient(QtCriticalMsg), 1);
}

// Threads make names while others only look them up, and the table under
// them grows: a name once made is found by every thread, as the same
// entry, from then on.
void tst_ClientRulesConcurrency::namesFoundWhileTheCacheGrows()
{
    constexpr int makers = 4;
    constexpr int readers = 3;
    constexpr int namesPerThread = 30000;
    QVerdictCache cache;
    std::vector<std::vector<QByteArray>> names(makers);
    for (int t = 0; t < makers; ++t) {
        for (int n = 0; n < namesPerThread; ++n)
            names[t].push_back("name." + QByteArray::number(t) + '.' + QByteArray::number(n));
    }
    const auto lookUp = [&](const QByteArray &name) {
        return cache.find(name.constData(), name.size(),
                          QVerdictCache::hashOf(name.constData(), name.size()));
    };
    const auto make = [&](const QByteArray &name) {
        return cache.insert(name.constData(), name.size(),
                            QVerdictCache::hashOf(name.constData(), name.size()));
    };
    std::vector<std::vector<QVerdictCache::Entry *>> made(makers,
                                                          std::vector<QVerdictCache::Entry *>(namesPerThread));
    // How many of its names each maker has made.
    std::vector<std::atomic<int>> progress(makers);
    std::atomic<int> makersDone{0};
    std::atomic<qint64> lost{0};
    std::atomic<qint64> looked{0};
    {
        std::vector<JoiningThread> workers;
        for (int t = 0; t < makers; ++t) {
            workers.emplace_back([&, t] {
                // Each also makes the names of the maker after it, so that
                // two threads make each name at once.
                const std::vector<QByteArray> &others = names[(t + 1) % makers];
                for (int n = 0; n < namesPerThread; ++n) {
                    QVerdictCache::Entry *entry = make(names[t][size_t(n)]);
                    entry->word.fetch_add(1);
                    made[t][size_t(n)] = entry;
                    progress[t].store(n + 1, std::memory_order_release);
                    make(others[size_t(n)]);
                    if (lookUp(names[t][size_t(n)]) != entry)
                        ++lost;
                }
                ++makersDone;
            });
        }
        for (int r = 0; r < readers; ++r) {
            workers.emplace_back([&, r] {
                quint32 seed = quint32(r) * 2654435761u + 1;
                while (makersDone.load() < makers) {
                    seed = seed * 1664525u + 1013904223u;
                    const int t = int(seed % makers);
                    const int known = progress[t].load(std::memory_order_acquire);
                    if (known == 0)
                        continue;
                    const int n = int((seed >> 8) % quint32(known));
                    if (lookUp(names[t][size_t(n)]) != made[t][size_t(n)])
                        ++lost;
                    ++looked;
                }
            });
        }
    }
    QCOMPARE(lost.load(), 0);
    QVERIFY(looked.load() > 0);
    QCOMPARE(cache.size(), qsizetype(makers * namesPerThread));
    for (int t = 0; t < makers; ++t) {
        for (int n = 0; n < namesPerThread; ++n) {
            QCOMPARE(lookUp(names[t][size_t(n)]), made[t][size_t(n)]);
            QCOMPARE(made[t][size_t(n)]->word.load(), quint64(1));
        }
    }
    QVERIFY(!lookUp("name.absent"));
    // Past its limit it makes no more names, but still finds those it has.
    QVERIFY(!cache.insert("name.absent", 11, QVerdictCache::hashOf("name.absent", 11), cache.size()));
    QCOMPARE(cache.insert(names[0][0].constData(), names[0][0].size(),
                          QVerdictCache::hashOf(names[0][0].constData(), names[0][0].size()), 0),
             made[0][0]);
}

QTEST_GUILESS_MAIN(tst_ClientRulesConcurrency)
#include "tst_clientrules.moc"

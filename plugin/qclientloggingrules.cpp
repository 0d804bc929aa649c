// SPDX-License-Identifier: BSD-3-Clause
#include "qclientloggingrules.h"
#include "mutexlocker.h"

#include <QtCore/qhash.h>
#include <QtCore/qloggingcategory.h>
#include <QtCore/qthread.h>

#include <cstring>

QT_BEGIN_NAMESPACE

std::atomic<bool> QClientLoggingRules::active{false};

namespace {
constexpr QtMsgType filteredTypes[] = {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg};

// For each type, a bit of what the application's own configuration enables
// and one of what goes to the client.
constexpr quint16 ownBit(QtMsgType type) { return quint16(1u << type); }
constexpr quint16 clientBit(QtMsgType type) { return quint16(1u << (type + 8)); }

struct Rules
{
    // Guards rules and verdicts. Taken inside Qt's registry lock (Qt calls
    // the filter under it) and by logging threads, never around a call
    // into Qt's logging.
    QMutex mutex;
    QLoggingRuleSet rules;
    // By category name: the categories of Qt's registry as last filtered.
    QHash<QByteArray, quint16> verdicts;
    // The filter ours went over, which holds the application's own
    // configuration; set once, as soon as Qt has told it.
    std::atomic<QLoggingCategory::CategoryFilter> applicationFilter{nullptr};
    bool installed = false;
};

// Never destroyed: Qt may filter a category, and a thread may log, while
// the process's statics are being destroyed.
Rules &rules()
{
    static Rules *const instance = new Rules;
    return *instance;
}

// Set on the thread that installs our filter, while Qt runs it over every
// category: Qt has not yet said which filter ours went over, and what the
// categories hold is still the application's own configuration.
thread_local bool installingFilter = false;

// Orders one change of the rules after another: Qt's registry lock, then
// the rules' own, are taken inside it, and neither the filter nor a
// logging thread ever takes it.
QMutex changeMutex;

void clientFilter(QLoggingCategory *category)
{
    Rules &state = rules();
    QLoggingCategory::CategoryFilter own = state.applicationFilter.load();
    // Another thread that registers a category between Qt installing ours
    // and handing back the one it replaced waits the moment it takes.
    while (!own && !installingFilter) {
        QThread::yieldCurrentThread();
        own = state.applicationFilter.load();
    }
    if (own)
        own(category);

    const char *name = category->categoryName();
    const qsizetype size = qsizetype(std::strlen(name));
    quint16 verdict = 0;
    {
        MutexLocker locker(&state.mutex);
        if (state.rules.isEmpty()) {
            state.verdicts.remove(QByteArray::fromRawData(name, int(size)));
            return;
        }
        for (const QtMsgType type : filteredTypes) {
            const int decision = state.rules.decision(name, size, type);
            const bool ownEnabled = category->isEnabled(type);
            if (ownEnabled)
                verdict |= ownBit(type);
            if (decision > 0 || (decision == 0 && ownEnabled))
                verdict |= clientBit(type);
        }
        state.verdicts.insert(QByteArray(name, int(size)), verdict);
    }
    for (const QtMsgType type : filteredTypes)
        category->setEnabled(type, verdict & (ownBit(type) | clientBit(type)));
}
} // namespace

void QClientLoggingRules::apply(const QLoggingRuleSet &ruleSet)
{
    MutexLocker changing(&changeMutex);
    Rules &state = rules();
    bool firstInstall;
    {
        MutexLocker locker(&state.mutex);
        state.rules = ruleSet;
        state.verdicts.clear();
        firstInstall = !state.installed;
        state.installed = true;
    }
    // Installing ours, the first time or again, runs it over every category.
    installingFilter = true;
    const QLoggingCategory::CategoryFilter replaced = QLoggingCategory::installFilter(clientFilter);
    installingFilter = false;
    if (firstInstall)
        state.applicationFilter.store(replaced);
    // Installed again over itself, ours ran over every category again.
    else if (replaced != clientFilter)
        // Another party's filter went over ours meanwhile: it stays on top,
        // and, chaining to ours, runs it over every category again.
        QLoggingCategory::installFilter(replaced);
    active.store(!ruleSet.isEmpty(), std::memory_order_release);
}

void QClientLoggingRules::clear()
{
    MutexLocker changing(&changeMutex);
    Rules &state = rules();
    {
        MutexLocker locker(&state.mutex);
        if (!state.installed)
            return;
        state.rules = QLoggingRuleSet();
        state.verdicts.clear();
    }
    active.store(false, std::memory_order_release);
    const QLoggingCategory::CategoryFilter own = state.applicationFilter.load();
    const QLoggingCategory::CategoryFilter replaced = QLoggingCategory::installFilter(own);
    if (replaced != clientFilter) {
        QLoggingCategory::installFilter(replaced);
        return;
    }
    MutexLocker locker(&state.mutex);
    state.installed = false;
    state.applicationFilter.store(nullptr);
}

QClientLoggingRules::Verdict QClientLoggingRules::verdict(const char *category, QtMsgType type)
{
    if (type == QtFatalMsg)
        return {true, true};
    const char *name = category ? category : "";
    const qsizetype size = qsizetype(std::strlen(name));
    Rules &state = rules();
    MutexLocker locker(&state.mutex);
    const auto found = state.verdicts.constFind(QByteArray::fromRawData(name, int(size)));
    if (found != state.verdicts.constEnd())
        return {bool(*found & clientBit(type)), bool(*found & ownBit(type))};
    // A category that no QLoggingCategory of the registry has: the
    // application's configuration never filtered it, so it always reaches
    // the application; the client's rules decide alone what is sent.
    return {state.rules.decision(name, size, type) >= 0, true};
}

QT_END_NAMESPACE

// SPDX-License-Identifier: BSD-3-Clause
#include "qclientloggingrules.h"
#include "mutexlocker.h"
#include "qverdictcache.h"

#include <QtCore/qloggingcategory.h>
#include <QtCore/qthread.h>

#include <cstring>

QT_BEGIN_NAMESPACE

std::atomic<bool> QClientLoggingRules::active{false};
std::atomic<bool> QClientLoggingRules::judges{false};

// Ordering:
// - filter: store a category's word (release), then enable its types /
//   verdict: a message that passed the category's check loads the word
//   (acquire): the word it finds is the one its check was made under, or a
//   later one. The word keeps what the application's own configuration
//   enables, whichever rules it was made under, so that a message let
//   through for rules that have since changed or ended is still kept from
//   the application's handler.
// - apply: judges set, then the categories enabled for the client /
//   sendPacket: a message let through for the client asks for a verdict.
// - apply: rules and generation stored under rulesMutex, then the walk /
//   verdict: a name's word made under an older generation is made again.
namespace {
constexpr QtMsgType filteredTypes[] = {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg};
constexpr quint8 bitOf(QtMsgType type) { return quint8(1u << type); }
constexpr quint8 everyType =
        bitOf(QtDebugMsg) | bitOf(QtInfoMsg) | bitOf(QtWarningMsg) | bitOf(QtCriticalMsg);

// A name's word: for each type a bit of what the application's own
// configuration enables and one of what goes to the client, and whether the
// name is that of a category of Qt's registry, whose word the filter makes;
// for a name that is not, the generation of the rules its bits were made
// under.
constexpr int clientShift = 8;
constexpr quint64 registeredCategory = quint64(1) << 16;
constexpr int generationShift = 32;

// Past that many names, a name not yet seen in a log call is matched
// against the rules at each call rather than kept: an application that
// makes up category names as it goes must not fill its memory with them.
constexpr qsizetype mostNamesKept = 1 << 18;

struct Rules
{
    // Orders one change of the rules after another: Qt's registry lock,
    // then the locks below, are taken inside it, and neither the filter nor
    // a logging thread ever takes it.
    QMutex changeMutex;
    // Guards rules. Taken for a copy only, never around a call into Qt's
    // logging: by the filter inside Qt's registry lock, by apply(), and by
    // a logging thread that makes a name's word.
    QMutex rulesMutex;
    QLoggingRuleSet rules;
    // Changed with rules, under rulesMutex; counts from 1, so that the word
    // of a name never asked for has none.
    std::atomic<quint32> generation{1};
    QVerdictCache words;
    // The filter ours went over, which holds the application's own
    // configuration; set once, as soon as Qt has told it.
    std::atomic<QLoggingCategory::CategoryFilter> applicationFilter{nullptr};
    // These two under changeMutex.
    bool installed = false;
    // Qt's registry of categories is being destroyed, or is gone.
    bool loggingGone = false;
};

// Never destroyed: Qt may filter a category, and a thread may log, while
// the process's statics are being destroyed.
Rules &rules()
{
    static Rules *const instance = new Rules;
    return *instance;
}

// Made once Qt's registry of categories exists, so that it is destroyed
// before the registry is, as statics are destroyed in the reverse order of
// their making. The service may be destroyed after both.
struct QtLoggingWatch
{
    ~QtLoggingWatch()
    {
        Rules &state = rules();
        MutexLocker changing(&state.changeMutex);
        state.loggingGone = true;
    }
};

// Set on the thread that installs our filter, while Qt runs it over every
// category: Qt has not yet said which filter ours went over, and what the
// categories hold is still the application's own configuration.
thread_local bool installingFilter = false;
// The rules that this thread's walk puts in force, so that the walk does
// not copy them under their lock for each category.
thread_local const QLoggingRuleSet *walkingWith = nullptr;

QLoggingRuleSet currentRules(quint32 *generation = nullptr)
{
    Rules &state = rules();
    MutexLocker locker(&state.rulesMutex);
    if (generation)
        *generation = state.generation.load(std::memory_order_relaxed);
    return state.rules;
}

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
    const QLoggingRuleSet::Decisions client =
            walkingWith ? walkingWith->decisions(name, size) : currentRules().decisions(name, size);
    quint8 ownTypes = 0;
    for (const QtMsgType type : filteredTypes) {
        if (category->isEnabled(type))
            ownTypes |= bitOf(type);
    }
    // A type that no rule names goes to the client as the application has it.
    const quint8 clientTypes =
            quint8(((client.decided & client.enabled) | (~client.decided & ownTypes)) & everyType);
    const size_t hash = QVerdictCache::hashOf(name, size);
    QVerdictCache::Entry *entry = state.words.find(name, size, hash);
    if (!entry)
        entry = state.words.insert(name, size, hash);
    entry->word.store(registeredCategory | ownTypes | quint64(clientTypes) << clientShift,
                      std::memory_order_release);
    for (const QtMsgType type : filteredTypes)
        category->setEnabled(type, (ownTypes | clientTypes) & bitOf(type));
}
} // namespace

void QClientLoggingRules::apply(const QLoggingRuleSet &ruleSet)
{
    Rules &state = rules();
    MutexLocker changing(&state.changeMutex);
    if (state.loggingGone || (ruleSet.isEmpty() && !active.load()))
        return;
    {
        MutexLocker locker(&state.rulesMutex);
        state.rules = ruleSet;
        state.generation.store(state.generation.load() + 1);
    }
    judges.store(true, std::memory_order_release);
    // Installing ours, the first time or again, runs it over every category.
    installingFilter = true;
    walkingWith = &ruleSet;
    const QLoggingCategory::CategoryFilter replaced = QLoggingCategory::installFilter(clientFilter);
    installingFilter = false;
    if (!state.installed) {
        state.applicationFilter.store(replaced);
        state.installed = true;
        static const QtLoggingWatch watch;
        Q_UNUSED(watch)
    } else if (replaced != clientFilter) {
        // Another party's filter went over ours meanwhile: it stays on top,
        // and, chaining to ours, runs it over every category again.
        QLoggingCategory::installFilter(replaced);
    }
    walkingWith = nullptr;
    active.store(!ruleSet.isEmpty(), std::memory_order_release);
}

void QClientLoggingRules::uninstall()
{
    Rules &state = rules();
    MutexLocker changing(&state.changeMutex);
    if (!state.installed || state.loggingGone)
        return;
    {
        MutexLocker locker(&state.rulesMutex);
        state.rules = QLoggingRuleSet();
        state.generation.store(state.generation.load() + 1);
    }
    const QLoggingCategory::CategoryFilter replaced =
            QLoggingCategory::installFilter(state.applicationFilter.load());
    if (replaced != clientFilter) {
        // Ours stays in the chain below it, with no rules.
        QLoggingCategory::installFilter(replaced);
    } else {
        state.installed = false;
        state.applicationFilter.store(nullptr);
    }
    active.store(false, std::memory_order_release);
    judges.store(false, std::memory_order_release);
}

QClientLoggingRules::Verdict QClientLoggingRules::verdict(const char *category, QtMsgType type)
{
    if (type == QtFatalMsg)
        return {true, true};
    const char *name = category ? category : "";
    const qsizetype size = qsizetype(std::strlen(name));
    const size_t hash = QVerdictCache::hashOf(name, size);
    const quint8 bit = bitOf(type);
    Rules &state = rules();
    QVerdictCache::Entry *entry = state.words.find(name, size, hash);
    quint64 word = entry ? entry->word.load(std::memory_order_acquire) : 0;
    if (word & registeredCategory)
        return {bool((word >> clientShift) & bit), bool(word & bit)};
    // A category that no QLoggingCategory of the registry has: the
    // application's configuration never filtered it, so it always reaches
    // the application; the client's rules decide alone what is sent.
    quint32 generation = state.generation.load(std::memory_order_acquire);
    if (word >> generationShift != generation) {
        const QLoggingRuleSet::Decisions client = currentRules(&generation).decisions(name, size);
        const quint8 clientTypes = quint8((client.enabled | ~client.decided) & everyType);
        const quint64 made = quint64(clientTypes) << clientShift | quint64(generation) << generationShift;
        if (!entry)
            entry = state.words.insert(name, size, hash, mostNamesKept);
        // A category of that name that Qt registered meanwhile keeps its
        // word, and so does a newer word of another thread's.
        if (entry)
            entry->word.compare_exchange_strong(word, made, std::memory_order_release,
                                                std::memory_order_relaxed);
        word = made;
    }
    return {bool((word >> clientShift) & bit), true};
}

QT_END_NAMESPACE

// SPDX-License-Identifier: BSD-3-Clause
#ifndef QCLIENTLOGGINGRULES_H
#define QCLIENTLOGGINGRULES_H

#include "qloggingruleset.h"

#include <QtCore/qlogging.h>

#include <atomic>

QT_BEGIN_NAMESPACE

// The client's logging rules, in force in the application on top of its own
// configuration, and for the client alone. A category filter of Qt's lets
// the application's own configuration decide first, records that decision,
// then enables whatever either the application or the client wants: a
// message that only the client's rules enable is sent, but not handed to
// the application's own handler; one that the client's rules disable still
// reaches that handler, but is not sent. Process-wide, as Qt's filter is.
class QClientLoggingRules
{
public:
    struct Verdict
    {
        bool toClient;
        bool toApplication;
    };

    // Puts the rules in force for every category there is and every one
    // made later; empty rules give every category the application's own
    // configuration again. On any thread, under none of Qt's locks, as
    // clear() and uninstall(); each walks Qt's categories once at most.
    static void apply(const QLoggingRuleSet &rules);
    static void clear() { apply(QLoggingRuleSet()); }
    // For the service's end: clears the rules, and takes our filter out of
    // Qt's hands, so that it is never called once the plugin is unloaded.
    // A filter that another party installed over ours meanwhile stays in
    // force, chaining to ours, which then only passes the application's
    // configuration on. Once Qt's logging is being destroyed, it does
    // nothing: Qt's registry of categories may be gone.
    static void uninstall();

    // Whether any rules are in force.
    static bool inForce() { return active.load(std::memory_order_acquire); }
    // Whether log calls must ask for a verdict: from the first rules on,
    // and after they end too, since a message that passed its category's
    // check under rules that have since ended may still be on its way to
    // our handler, and only the verdict keeps it from the application's.
    static bool judging() { return judges.load(std::memory_order_acquire); }
    // Without a lock, and at about the same cost for one rule as for the
    // largest set of rules: found by name, made once per set of rules.
    static Verdict verdict(const char *category, QtMsgType type);

private:
    static std::atomic<bool> active;
    static std::atomic<bool> judges;
};

QT_END_NAMESPACE

#endif // QCLIENTLOGGINGRULES_H

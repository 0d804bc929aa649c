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
    // made later. On any thread, under none of Qt's locks, as clear().
    static void apply(const QLoggingRuleSet &rules);
    // Gives every category back exactly the application's own
    // configuration, and takes our filter out of Qt's hands, so that it is
    // never called once the plugin is unloaded. A filter that another party
    // installed over ours meanwhile stays in force, chaining to ours, which
    // then only passes the application's configuration on.
    static void clear();

    // Whether any rules are in force: without them, every message goes to
    // both, as it would with no client rules ever given.
    static bool inForce() { return active.load(std::memory_order_acquire); }
    static Verdict verdict(const char *category, QtMsgType type);

private:
    static std::atomic<bool> active;
};

QT_END_NAMESPACE

#endif // QCLIENTLOGGINGRULES_H

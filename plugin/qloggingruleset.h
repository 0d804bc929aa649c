// SPDX-License-Identifier: BSD-3-Clause
#ifndef QLOGGINGRULESET_H
#define QLOGGINGRULESET_H

#include <QtCore/qbytearray.h>
#include <QtCore/qlogging.h>
#include <QtCore/qvector.h>

QT_BEGIN_NAMESPACE

// Logging rules in QT_LOGGING_RULES syntax, "category[.type]=true|false"
// separated by ';' or newlines, matched as Qt's own rule engine matches
// them: '*' at the start or the end of the category, a last part that names
// a type is the type, later rules win, and a malformed rule counts for
// nothing. Qt's engine itself is not exported for a plugin to use, so this
// one is tested against it rule for rule.
class QLoggingRuleSet
{
public:
    QLoggingRuleSet() = default;
    explicit QLoggingRuleSet(const QByteArray &rules);

    bool isEmpty() const { return rules.isEmpty(); }
    // 1 if the last rule that names the category and type enables it, -1 if
    // it disables it, 0 if no rule does.
    int decision(const char *category, qsizetype size, QtMsgType type) const;

    // The same for debug, info, warning and critical at once, a bit for
    // each type (1 << type): which types a rule names, and which of those
    // it enables. One pass from the last rule back, which ends as soon as
    // each type has its rule.
    struct Decisions
    {
        quint8 decided;
        quint8 enabled;
    };
    Decisions decisions(const char *category, qsizetype size) const;

private:
    enum Match { Whole, Start, End, Anywhere };
    struct Rule
    {
        QByteArray pattern;
        Match match;
        // -1 for every type.
        int type;
        bool enabled;
    };
    void parseRule(const QByteArray &line);

    QVector<Rule> rules;
};

QT_END_NAMESPACE

#endif // QLOGGINGRULESET_H

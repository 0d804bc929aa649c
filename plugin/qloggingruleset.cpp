// SPDX-License-Identifier: BSD-3-Clause
#include "qloggingruleset.h"

#include <QtCore/qbytearraylist.h>

#include <cstring>

QT_BEGIN_NAMESPACE

namespace {
// Qt reads a rule's key as it reads the keys of an INI file: "%XX" and
// "%UXXXX" stand for that character, and '\' for '/'. Category names are
// then compared as Latin-1, so a character past that set matches nothing:
// such a key gives false.
bool unescapeKey(const QByteArray &key, QByteArray *out)
{
    const auto hex = [&](int from, int digits, uint *value) {
        if (from + digits > key.size())
            return false;
        bool ok = false;
        *value = key.mid(from, digits).toUInt(&ok, 16);
        return ok;
    };
    for (int i = 0; i < key.size(); ++i) {
        const char c = key.at(i);
        uint value = 0;
        if (c == '%' && i + 1 < key.size() && key.at(i + 1) == 'U' && hex(i + 2, 4, &value)) {
            if (value > 0xff)
                return false;
            *out += char(value);
            i += 5;
        } else if (c == '%' && hex(i + 1, 2, &value)) {
            *out += char(value);
            i += 2;
        } else {
            *out += c == '\\' ? '/' : c;
        }
    }
    return true;
}

const struct
{
    const char *suffix;
    QtMsgType type;
} typeSuffixes[] = {
    {".debug", QtDebugMsg},
    {".info", QtInfoMsg},
    {".warning", QtWarningMsg},
    {".critical", QtCriticalMsg},
};
} // namespace

QLoggingRuleSet::QLoggingRuleSet(const QByteArray &text)
{
    // As for QT_LOGGING_RULES, ';' separates rules as a newline does.
    QByteArray lines = text;
    lines.replace(';', '\n');
    // The rules stand in a [Rules] section from the start; a header of
    // another section turns what follows off, as in a qtlogging.ini file.
    bool inRules = true;
    for (const QByteArray &untrimmed : lines.split('\n')) {
        const QByteArray line = untrimmed.trimmed();
        if (line.startsWith('[') && line.endsWith(']'))
            inRules = line.mid(1, line.size() - 2).trimmed().toLower() == "rules";
        else if (inRules)
            parseRule(line);
    }
}

void QLoggingRuleSet::parseRule(const QByteArray &line)
{
    const int equals = line.indexOf('=');
    if (equals < 0 || line.lastIndexOf('=') != equals)
        return;
    const QByteArray value = line.mid(equals + 1).trimmed();
    if (value != "true" && value != "false")
        return;
    Rule rule{QByteArray(), Whole, -1, value == "true"};
    QByteArray pattern;
    if (!unescapeKey(line.left(equals).trimmed(), &pattern))
        return;
    for (const auto &suffix : typeSuffixes) {
        if (pattern.endsWith(suffix.suffix)) {
            pattern.chop(int(std::strlen(suffix.suffix)));
            rule.type = suffix.type;
            break;
        }
    }
    if (pattern.contains('*')) {
        const bool atEnd = pattern.endsWith('*');
        if (atEnd)
            pattern.chop(1);
        const bool atStart = pattern.startsWith('*');
        if (atStart)
            pattern.remove(0, 1);
        // Qt knows '*' only at the start and at the end.
        if (pattern.contains('*'))
            return;
        rule.match = atStart && atEnd ? Anywhere : atStart ? End : Start;
    }
    rule.pattern = pattern;
    rules.append(rule);
}

int QLoggingRuleSet::decision(const char *category, qsizetype size, QtMsgType type) const
{
    const Decisions all = decisions(category, size);
    const quint8 bit = quint8(1u << type);
    return !(all.decided & bit) ? 0 : all.enabled & bit ? 1 : -1;
}

QLoggingRuleSet::Decisions QLoggingRuleSet::decisions(const char *category, qsizetype size) const
{
    constexpr quint8 everyType = (1u << QtDebugMsg) | (1u << QtInfoMsg) | (1u << QtWarningMsg)
            | (1u << QtCriticalMsg);
    const QByteArray name = QByteArray::fromRawData(category, int(size));
    Decisions found{0, 0};
    // The last rule that matches a type decides it.
    for (auto rule = rules.crbegin(); rule != rules.crend() && found.decided != everyType; ++rule) {
        const quint8 types = quint8((rule->type < 0 ? everyType : 1u << rule->type) & ~found.decided);
        if (!types)
            continue;
        bool matches = false;
        if (rule->match == Whole) {
            matches = name == rule->pattern;
        } else {
            // Qt looks for the first place the pattern stands, and then asks
            // whether it is the start or the end: "*.a" does not match
            // "x.a.y.a", whose first ".a" is not at its end.
            const int at = name.indexOf(rule->pattern);
            matches = at >= 0
                    && (rule->match == Anywhere || (rule->match == Start && at == 0)
                        || (rule->match == End && at == name.size() - rule->pattern.size()));
        }
        if (matches) {
            found.decided |= types;
            if (rule->enabled)
                found.enabled |= types;
        }
    }
    return found;
}

QT_END_NAMESPACE

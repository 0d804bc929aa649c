// SPDX-License-Identifier: BSD-3-Clause
#include "messagefilter.h"

#include <debugmessage.h>

#include <QtCore/qhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// Indexed by the value of QtMsgType, in which info, added last, is 4; the order is not one of
// severity and must not be changed. typeName() and addTypes() both rely on it.
const char *const typeNames[] = {"debug", "warning", "critical", "fatal", "info"};

// A level as journalctl -p reads one (systemd's log_level_from_string): a
// name exactly as journald writes it, or Qt's; else a number by
// systemd's safe_atou, after its leading white space, "0b" and "0o"
// prefixes, then strtoul with base 0; -1 if none.
int priorityLevel(const QString &word)
{
    static const QHash<QString, int> levels = {
            {QStringLiteral("emerg"), 0},   {QStringLiteral("alert"), 1},
            {QStringLiteral("crit"), 2},    {QStringLiteral("err"), 3},
            {QStringLiteral("warning"), 4}, {QStringLiteral("notice"), 5},
            {QStringLiteral("info"), 6},    {QStringLiteral("debug"), 7},
            {QStringLiteral("critical"), MessageFilter::journalPriority(QtCriticalMsg)},
            {QStringLiteral("fatal"), MessageFilter::journalPriority(QtFatalMsg)}};
    // -1 marks a word that is not in the table, since 0 is a real level, emerg.
    const int named = levels.value(word, -1);
    if (named >= 0)
        return named;
    const QByteArray bytes = word.toLocal8Bit();
    const char *number = bytes.constData() + strspn(bytes.constData(), " \t\n\r");
    // Base 0 leaves the choice to strtoul: "0x5" is 5, and "010" is octal 8, hence out of range.
    // "0b101" is read in base 2 from "101" and gives 5.
    int base = 0;
    if (number[0] == '0' && (number[1] == 'b' || number[1] == 'B'))
        base = 2;
    else if (number[0] == '0' && (number[1] == 'o' || number[1] == 'O'))
        base = 8;
    if (base != 0)
        number += 2;
    char *end = nullptr;
    // strtoul() sets errno on overflow but never clears it, so an old error would spoil a good
    // number. The test below also refuses a word without digits, trailing characters ("5x"), and
    // negative numbers, which strtoul would wrap to huge ones; "-0" passes as 0.
    errno = 0;
    const unsigned long value = strtoul(number, &end, base);
    if (errno != 0 || end == number || *end != '\0' || (value != 0 && number[0] == '-'))
        return -1;
    return value <= 7 ? int(value) : -1;
}

// '*' matches any run of characters, anywhere in the pattern.
bool wildcardMatch(const QString &pattern, const QString &text)
{
    // The first piece must start the text, the last must end it, and those between must follow in
    // order. "qt.*.io" becomes "qt." and ".io"; "*" becomes two empty pieces and matches
    // everything.
    const QStringList pieces = pattern.split(QLatin1Char('*'));
    if (pieces.size() == 1)
        return pattern == text;
    // The length test keeps the two ends from sharing characters: "ab*ba" must not match "aba".
    if (!text.startsWith(pieces.first()) || text.size() < pieces.first().size() + pieces.last().size())
        return false;
    int position = pieces.first().size();
    for (int i = 1; i < pieces.size() - 1; ++i) {
        // Taking the earliest place for each piece is enough, as it leaves the most text for the
        // rest.
        position = text.indexOf(pieces.at(i), position);
        if (position < 0)
            return false;
        position += pieces.at(i).size();
    }
    // The last piece must begin after the middle ones: for "a*b*b" and "ab" the position is 2 but
    // the last piece would start at 1, so there is no match.
    return text.size() - pieces.last().size() >= position && text.endsWith(pieces.last());
}
} // namespace

// The result refers to the static table or to *spare, so for a code outside 0 to 4 it holds only
// until the caller reuses spare.
const QByteArray &MessageFilter::typeName(qint32 type, QByteArray *spare)
{
    // Made once: every message printed asks for its type's name.
    static const QByteArray names[] = {typeNames[0], typeNames[1], typeNames[2], typeNames[3],
                                       typeNames[4]};
    static_assert(std::size(names) == std::size(typeNames), "a name for each type");
    if (type >= 0 && type < qint32(std::size(names)))
        return names[type];
    return *spare = QByteArray::number(type);
}

const QByteArray &MessageFilter::paddedTypeName(qint32 type, QByteArray *spare)
{
    // 8 is the length of "critical". These calls leave *spare alone, since codes 0 to 4 come from
    // typeName()'s own table.
    static const QByteArray names[] = {
            typeName(0, spare).leftJustified(8), typeName(1, spare).leftJustified(8),
            typeName(2, spare).leftJustified(8), typeName(3, spare).leftJustified(8),
            typeName(4, spare).leftJustified(8)};
    if (type >= 0 && type < qint32(std::size(names)))
        return names[type];
    // typeName() may return *spare itself; leftJustified() builds a new array before the
    // assignment, so that does no harm. A code longer than 8 characters is not cut.
    return *spare = typeName(type, spare).leftJustified(8);
}

bool MessageFilter::addTypes(const QString &list, QString *error)
{
    for (const QString &word : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // Types may be written in any case, unlike the level names of --priority.
        const QString name = word.trimmed().toLower();
        bool found = false;
        for (qint32 type = 0; type < qint32(std::size(typeNames)); ++type) {
            if (name == QLatin1String(typeNames[type])) {
                types.insert(type);
                found = true;
            }
        }
        if (!found) {
            bool isNumber = false;
            // Codes that Qt does not define are accepted, as a message may carry one. On an error,
            // the words before the bad one stay in the set.
            const qint32 code = name.toInt(&isNumber);
            if (!isNumber) {
                *error = QStringLiteral("unknown message type \"%1\" (use debug, info, warning, "
                                        "critical, fatal or a number)").arg(word);
                return false;
            }
            types.insert(code);
        }
    }
    return true;
}

// Results must stay within 0 to 7, because accepts() uses them as bit numbers in priorities. No
// type has 0, 3 or 5, so --priority=err (levels 0 to 3) shows critical and fatal messages only.
int MessageFilter::journalPriority(qint32 type)
{
    switch (type) {
    case QtDebugMsg: return 7;
    case QtInfoMsg: return 6;
    case QtWarningMsg: return 4;
    case QtCriticalMsg: return 2;
    case QtFatalMsg: return 1;
    default: return 6;
    }
}

bool MessageFilter::setPriority(const QString &text, QString *error)
{
    // As journalctl takes it: a level shows itself and the more severe
    // ones, a range FROM..TO (either way round) the levels in it.
    const int dots = text.indexOf(QLatin1String(".."));
    // A single level is the range from 0: "warning" sets bits 0 to 4, 0x1f. An open range such as
    // "4.." fails, its empty end being no level.
    const int from = dots < 0 ? 0 : priorityLevel(text.left(dots));
    const int to = priorityLevel(dots < 0 ? text : text.mid(dots + 2));
    if (from < 0 || to < 0) {
        *error = QStringLiteral("unknown priority \"%1\" (use emerg, alert, crit, err, "
                                "warning, notice, info, debug, Qt's critical or fatal, a number "
                                "from 0 to 7, or a range FROM..TO)").arg(text);
        return false;
    }
    priorities = 0;
    for (int level = qMin(from, to); level <= qMax(from, to); ++level)
        priorities |= 1u << level;
    return true;
}

void MessageFilter::addCategory(const QString &pattern)
{
    // accepts() decodes the message's category the same way; change one only with the other.
    categories.append(QString::fromLatin1(pattern.toLocal8Bit()));
}

void MessageFilter::setRules(const QString &text)
{
    rules = std::make_shared<CategoryRules>(text);
}

bool MessageFilter::setGrep(const QString &expression, QString *error)
{
    // Smart case, as journalctl --grep has it.
    const bool hasUpperCase = std::any_of(expression.begin(), expression.end(),
                                          [](QChar c) { return c.isUpper(); });
    // Any upper-case letter counts, also one in an escape: \S makes the search case-sensitive.
    grep = QRegularExpression(expression, hasUpperCase
                                      ? QRegularExpression::NoPatternOption
                                      : QRegularExpression::CaseInsensitiveOption);
    // Set before the expression is checked, so after a false return the filter must not be used:
    // an invalid expression matches nothing.
    grepping = true;
    if (grep.isValid())
        return true;
    *error = QStringLiteral("--grep: %1 at offset %2")
                     .arg(grep.errorString())
                     .arg(grep.patternErrorOffset());
    return false;
}

bool MessageFilter::accepts(const DebugMessageView &message) const
{
    // An empty set means no --type was given. The cheap tests come first; decoding the text and
    // running the expression are left for messages that passed the rest.
    if (!types.isEmpty() && !types.contains(message.type))
        return false;
    if (!(priorities & (1u << journalPriority(message.type))))
        return false;
    if (!categories.isEmpty()) {
        const QString category = QString::fromLatin1(message.category.data,
                                                     message.category.size);
        if (std::none_of(categories.begin(), categories.end(), [&](const QString &pattern) {
                return wildcardMatch(pattern, category);
            }))
            return false;
    }
    if (rules && !rules->accepts(message.category.data, message.category.size, message.type))
        return false;
    return !grepping
            || grep.match(QString::fromUtf8(message.text.data, message.text.size)).hasMatch();
}

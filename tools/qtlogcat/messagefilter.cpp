// SPDX-License-Identifier: BSD-3-Clause
#include "messagefilter.h"

#include <debugmessage.h>

#include <algorithm>

namespace {
const char *const typeNames[] = {"debug", "warning", "critical", "fatal", "info"};

// The codes are not in the order of severity.
int severity(qint32 type)
{
    switch (type) {
    case QtDebugMsg: return 0;
    case QtWarningMsg: return 2;
    case QtCriticalMsg: return 3;
    case QtFatalMsg: return 4;
    default: return 1;
    }
}

// '*' matches any run of characters, anywhere in the pattern.
bool wildcardMatch(const QString &pattern, const QString &text)
{
    const QStringList pieces = pattern.split(QLatin1Char('*'));
    if (pieces.size() == 1)
        return pattern == text;
    if (!text.startsWith(pieces.first()) || text.size() < pieces.first().size() + pieces.last().size())
        return false;
    int position = pieces.first().size();
    for (int i = 1; i < pieces.size() - 1; ++i) {
        position = text.indexOf(pieces.at(i), position);
        if (position < 0)
            return false;
        position += pieces.at(i).size();
    }
    return text.size() - pieces.last().size() >= position && text.endsWith(pieces.last());
}
} // namespace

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
    static const QByteArray names[] = {
            typeName(0, spare).leftJustified(8), typeName(1, spare).leftJustified(8),
            typeName(2, spare).leftJustified(8), typeName(3, spare).leftJustified(8),
            typeName(4, spare).leftJustified(8)};
    if (type >= 0 && type < qint32(std::size(names)))
        return names[type];
    return *spare = typeName(type, spare).leftJustified(8);
}

bool MessageFilter::addTypes(const QString &list, QString *error)
{
    for (const QString &word : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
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

bool MessageFilter::setPriority(const QString &name, QString *error)
{
    for (qint32 type = 0; type < qint32(std::size(typeNames)); ++type) {
        if (name.trimmed().toLower() == QLatin1String(typeNames[type])) {
            leastSeverity = severity(type);
            return true;
        }
    }
    *error = QStringLiteral("unknown priority \"%1\" (use debug, info, warning, critical or "
                            "fatal)").arg(name);
    return false;
}

void MessageFilter::addCategory(const QString &pattern)
{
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
    grep = QRegularExpression(expression, hasUpperCase
                                      ? QRegularExpression::NoPatternOption
                                      : QRegularExpression::CaseInsensitiveOption);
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
    if (!types.isEmpty() && !types.contains(message.type))
        return false;
    if (severity(message.type) < leastSeverity)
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

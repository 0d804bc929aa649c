// SPDX-License-Identifier: BSD-3-Clause
#include "categoryrules.h"

namespace {
// Set while a category for a remote name is being made: the filter sees it
// once, from its constructor.
bool makingRemoteCategory = false;
QLoggingCategory::CategoryFilter rulesFilter = nullptr;

// The rules apply to the remote categories; this process's own Qt
// categories keep to warnings and worse, whatever the rules enable.
void filter(QLoggingCategory *category)
{
    rulesFilter(category);
    if (!makingRemoteCategory) {
        category->setEnabled(QtDebugMsg, false);
        category->setEnabled(QtInfoMsg, false);
    }
}

// A remote category can have as many names as a peer cares to send; past
// this many, each further one is judged without being kept.
constexpr int keptCategories = 10000;
} // namespace

CategoryRules::CategoryRules(const QString &rules)
{
    rulesFilter = QLoggingCategory::installFilter(filter);
    // Qt matches rules against category names read as Latin-1, and reads
    // the rules as it reads the keys of an INI file, where a byte above
    // ASCII comes through only %-escaped. Escaped, a UTF-8 name in the rules
    // matches the same name of a remote category byte for byte.
    QString lines;
    for (const char c : rules.toLocal8Bit()) {
        if (uchar(c) < 0x80)
            lines += QLatin1Char(c);
        else
            lines += QLatin1Char('%') + QString::number(uchar(c), 16).toUpper();
    }
    // As Qt does with QT_LOGGING_RULES, ';' separates rules as a newline does.
    lines.replace(QLatin1Char(';'), QLatin1Char('\n'));
    // The first rule makes every category show everything unless a later
    // rule (the user's) says otherwise, whatever qtlogging.ini files say.
    QLoggingCategory::setFilterRules(QStringLiteral("*=true\n") + lines);
}

CategoryRules::~CategoryRules()
{
    categories.clear();
    QLoggingCategory::installFilter(rulesFilter);
}

bool CategoryRules::accepts(const char *categoryName, int size, qint32 type)
{
    // Qt's rules know these four types; fatal messages always show, as in Qt.
    if (type != QtDebugMsg && type != QtInfoMsg && type != QtWarningMsg && type != QtCriticalMsg)
        return true;
    // Looked up without a copy; kept as a copy of its own, since the
    // category keeps a pointer to these bytes.
    const QByteArray category = QByteArray::fromRawData(categoryName, size);
    const auto found = categories.constFind(category);
    if (found != categories.constEnd())
        return found.value()->isEnabled(QtMsgType(type));

    const QByteArray name(categoryName, size);
    makingRemoteCategory = true;
    const auto made = std::make_shared<QLoggingCategory>(name.constData());
    makingRemoteCategory = false;
    const bool enabled = made->isEnabled(QtMsgType(type));
    if (categories.size() < keptCategories)
        categories.insert(name, made);
    return enabled;
}

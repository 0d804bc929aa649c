// SPDX-License-Identifier: BSD-3-Clause
#ifndef CATEGORYRULES_H
#define CATEGORYRULES_H

#include <QtCore/qbytearray.h>
#include <QtCore/qhash.h>
#include <QtCore/qloggingcategory.h>
#include <QtCore/qstring.h>

#include <memory>

// Logging rules in QT_LOGGING_RULES syntax, applied to the categories of
// remote messages by Qt's own rule engine: each remote category name gets a
// QLoggingCategory of this process, and the rules are this process's filter
// rules. A category no rule mentions shows every type. Only one instance
// may exist at a time.
class CategoryRules
{
public:
    explicit CategoryRules(const QString &rules);
    ~CategoryRules();

    bool accepts(const char *category, int size, qint32 type);

private:
    Q_DISABLE_COPY(CategoryRules)

    // Keyed by the name, whose bytes the category points into.
    QHash<QByteArray, std::shared_ptr<QLoggingCategory>> categories;
};

#endif // CATEGORYRULES_H

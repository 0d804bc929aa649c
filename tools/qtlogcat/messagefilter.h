// SPDX-License-Identifier: BSD-3-Clause
#ifndef MESSAGEFILTER_H
#define MESSAGEFILTER_H

#include <QtCore/qset.h>
#include <QtCore/qstringlist.h>

struct DebugMessage;

// Which messages to show: a set of types (the codes are not ordered by
// severity, so no threshold) and category patterns with '*' as in Qt's
// logging rules. An empty set or list lets everything through.
class MessageFilter
{
public:
    // Takes "warning,critical" and the like; false on an unknown word.
    bool addTypes(const QString &list, QString *error);
    void addCategory(const QString &pattern);

    bool accepts(const DebugMessage &message) const;

    static QString typeName(qint32 type);

private:
    QSet<qint32> types;
    QStringList categories;
};

#endif // MESSAGEFILTER_H

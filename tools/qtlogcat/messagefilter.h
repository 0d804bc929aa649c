// SPDX-License-Identifier: BSD-3-Clause
#ifndef MESSAGEFILTER_H
#define MESSAGEFILTER_H

#include "categoryrules.h"

#include <QtCore/qregularexpression.h>
#include <QtCore/qset.h>
#include <QtCore/qstringlist.h>

#include <memory>

struct DebugMessageView;

// Which messages to show. A message shows when it passes every criterion
// given: its type is in the set, its type's journal priority is among the
// priorities asked for (as journalctl -p takes them; a code Qt does not
// define is info, as Qt's journald backend files it), its category
// matches one of the patterns ('*' as in Qt's logging rules), the logging
// rules enable its category and type, and its text matches the regular
// expression. A criterion not given lets everything through.
class MessageFilter
{
public:
    // Takes "warning,critical" and the like; false on an unknown word.
    bool addTypes(const QString &list, QString *error);
    // A level (journald's name or number, or Qt's type name): that level
    // and the more severe ones; or a range FROM..TO. False otherwise.
    bool setPriority(const QString &text, QString *error);
    void addCategory(const QString &pattern);
    // QT_LOGGING_RULES syntax.
    void setRules(const QString &rules);
    // Case-insensitive when the expression has no upper-case letter.
    bool setGrep(const QString &expression, QString *error);

    bool accepts(const DebugMessageView &message) const;

    // By reference, since every message printed asks for one: a type Qt
    // does not define is named by its code, made into *spare.
    static const QByteArray &typeName(qint32 type, QByteArray *spare);
    // The syslog priority Qt's journald backend gives the type, which the
    // export's PRIORITY carries and --priority selects by.
    static int journalPriority(qint32 type);
    // The name, padded to the width of the longest.
    static const QByteArray &paddedTypeName(qint32 type, QByteArray *spare);

private:
    QSet<qint32> types;
    // A bit for each journal priority shown, 0 (emerg) to 7 (debug).
    quint32 priorities = 0xff;
    // As the bytes they were given in, read as Latin-1, so that a pattern
    // matches a UTF-8 category name byte for byte.
    QStringList categories;
    std::shared_ptr<CategoryRules> rules;
    QRegularExpression grep;
    bool grepping = false;
};

#endif // MESSAGEFILTER_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef OUTPUTFIELDS_H
#define OUTPUTFIELDS_H

#include <QtCore/qstring.h>
#include <QtCore/qvector.h>

// What each output of qtlogcat holds, and what each exit status means: the
// one list that --help prints, and that the manual page and the README are
// tested against.
class OutputFields
{
public:
    enum Output { ShortColumn, Placeholder, JsonField, ExportField, ExitStatus };
    struct Entry
    {
        Output output;
        // As a user writes or reads it: "%{pid}", "threadId", "QT_PID", "6".
        const char *name;
        const char *meaning;
    };

    static const QVector<Entry> &entries();
    // The lists of --help, one block for each output, under its heading.
    static QString helpText();
};

#endif // OUTPUTFIELDS_H

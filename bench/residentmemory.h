// SPDX-License-Identifier: BSD-3-Clause
#ifndef RESIDENTMEMORY_H
#define RESIDENTMEMORY_H

#include <QtCore/qfile.h>

// A field of this process's /proc/self/status in KiB, such as "VmRSS:" (what
// is resident now) or "VmHWM:" (the most that ever was); -1 if not found.
inline qint64 residentKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

#endif // RESIDENTMEMORY_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef OWNEDCOPY_H
#define OWNEDCOPY_H

#include <QtCore/qbytearray.h>
#include <QtCore/qlist.h>

// The arrays that the hand-over gives its sink share the queue's memory,
// which is written again once the sink has returned: what a receiver keeps
// is a copy, as Qt's server keeps only the frame it copied them into.
inline QByteArray ownedCopy(const QByteArray &lent)
{
    return QByteArray(lent.constData(), lent.size());
}

inline QList<QByteArray> ownedCopies(const QList<QByteArray> &lent)
{
    QList<QByteArray> copies;
    copies.reserve(lent.size());
    for (const QByteArray &packet : lent)
        copies.append(ownedCopy(packet));
    return copies;
}

#endif // OWNEDCOPY_H

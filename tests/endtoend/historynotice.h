// SPDX-License-Identifier: BSD-3-Clause
#ifndef HISTORYNOTICE_H
#define HISTORYNOTICE_H

#include <debugmessage.h>

#include <QtCore/qregularexpression.h>

// Whether the message is the notice that ends a history; if so, what it
// counts: the messages kept above it, and the older ones overwritten.
inline bool historyNoticeCounts(const DebugMessage &message, qint64 *kept, qint64 *overwritten)
{
    static const QRegularExpression notice(QStringLiteral(
            "^DebugMessages: the (\\d+) messages above were logged before this client connected; "
            "(\\d+) older ones were overwritten$"));
    if (message.category != "debugmessages")
        return false;
    const QRegularExpressionMatch match = notice.match(QString::fromUtf8(message.text));
    if (!match.hasMatch())
        return false;
    *kept = match.captured(1).toLongLong();
    *overwritten = match.captured(2).toLongLong();
    return true;
}

#endif // HISTORYNOTICE_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef BURSTTALLY_H
#define BURSTTALLY_H

#include <debugmessage.h>

#include <QtCore/qregularexpression.h>
#include <QtCore/qvector.h>

// The test host's bursts are warnings "burst N" with N also in the line.
inline bool isBurst(const DebugMessage &message, int index)
{
    return message.type == QtWarningMsg && message.category == "host.burst"
            && message.line == index && message.text == "burst " + QByteArray::number(index);
}

// The number of messages a drop notice reports; 0 if it is none.
inline int droppedBy(const DebugMessage &message)
{
    static const QRegularExpression notice(
            QStringLiteral("^DebugMessages: (\\d+) messages were dropped: "));
    if (message.category != "debugmessages" || message.type != QtWarningMsg)
        return 0;
    return notice.match(QString::fromUtf8(message.text)).captured(1).toInt();
}

// What arrived of the test host's burst, and the drops reported.
struct BurstTally
{
    int burst = 0;
    int dropped = 0;
    int notices = 0;
    int others = 0;
};

// Counts, from messages[first] on, the burst's messages, which must keep
// their order, the drop notices and the drops they report, and any other
// messages.
inline bool tallyBurst(const QVector<DebugMessage> &messages, int burst, BurstTally *tally,
                       QByteArray *problem, int first = 0)
{
    int lastLine = -1;
    for (int i = first; i < messages.size(); ++i) {
        const DebugMessage &message = messages.at(i);
        if (message.category == "host.burst" && message.type != QtFatalMsg) {
            if (!isBurst(message, message.line) || message.line <= lastLine
                || message.line >= burst) {
                *problem = "after burst " + QByteArray::number(lastLine) + ": " + message.text;
                return false;
            }
            lastLine = message.line;
            ++tally->burst;
        } else if (message.category == "debugmessages") {
            const int dropped = droppedBy(message);
            if (dropped <= 0) {
                *problem = "not a drop notice: " + message.text;
                return false;
            }
            tally->dropped += dropped;
            ++tally->notices;
        } else {
            ++tally->others;
        }
    }
    return true;
}

#endif // BURSTTALLY_H

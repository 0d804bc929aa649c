// SPDX-License-Identifier: BSD-3-Clause
#ifndef FLOODTALLY_H
#define FLOODTALLY_H

#include "bursttally.h"

#include <QtCore/qbytearraylist.h>
#include <QtCore/qvector.h>

#include <algorithm>

// The test host's "flood" threads.
constexpr int floodThreads = 8;

// The counts of a "MARK" or "FLOODED" report of round; none if it is of
// another.
inline QVector<qint64> floodCounts(const QByteArray &report, int round)
{
    const QByteArrayList fields = report.split(' ');
    QVector<qint64> counts;
    if (fields.value(0).toInt() != round)
        return counts;
    for (int i = 1; i < fields.size(); ++i)
        counts << fields.at(i).toLongLong();
    return counts;
}

// What one client received of the test host's flood of one round: the
// numbers each thread's messages carry, which must rise, and the drops
// that the notices report. Every gap in a thread's numbers must be covered
// by the notices that came between its two sides.
struct FloodTally
{
    explicit FloodTally(int round)
        : round(round), seen(floodThreads), noticedSinceLast(floodThreads, 0)
    {
    }

    void add(const DebugMessage &message)
    {
        ++received;
        if (message.category == "debugmessages") {
            const int count = droppedBy(message);
            if (count <= 0)
                problem = "not a drop notice: " + message.text;
            dropped += count;
            for (qint64 &noticed : noticedSinceLast)
                noticed += count;
            return;
        }
        if (message.category != "host.flood") {
            others << message.text;
            return;
        }
        const QByteArrayList fields = message.text.split(' ');
        const int thread = fields.value(2).toInt();
        const qint64 number = fields.value(3).toLongLong();
        if (fields.size() != 4 || fields.value(1).toInt() != round || thread != message.line
            || thread < 0 || thread >= floodThreads
            || (!seen.at(thread).isEmpty() && seen.at(thread).last() >= number)) {
            problem = "out of place: " + message.text;
            return;
        }
        if (!seen.at(thread).isEmpty())
            checkGap(thread, number - seen.at(thread).last() - 1, message.text);
        noticedSinceLast[thread] = 0;
        seen[thread] << number;
    }

    // After the flood: what each thread logged after the last message seen
    // of it was told by the notices that came since.
    void checkEnds(const QVector<qint64> &flooded)
    {
        for (int t = 0; t < floodThreads; ++t) {
            if (!seen.at(t).isEmpty())
                checkGap(t, flooded.at(t) - seen.at(t).last() - 1, "the flood's end");
        }
    }

    void checkGap(int thread, qint64 missing, const QByteArray &before)
    {
        if (missing > noticedSinceLast.at(thread) && gapProblem.isEmpty()) {
            gapProblem = QByteArray::number(missing) + " messages of thread "
                    + QByteArray::number(thread) + " missing before " + before + ", "
                    + QByteArray::number(noticedSinceLast.at(thread)) + " told";
        }
    }

    // Messages that thread logged from number on, as far as it was seen.
    qint64 shownFrom(int thread, qint64 number) const
    {
        const QVector<qint64> &numbers = seen.at(thread);
        return numbers.cend() - std::lower_bound(numbers.cbegin(), numbers.cend(), number);
    }

    qint64 lastSeen(int thread) const
    {
        return seen.at(thread).isEmpty() ? -1 : seen.at(thread).last();
    }

    const int round;
    QVector<QVector<qint64>> seen;
    QVector<qint64> noticedSinceLast;
    QByteArray gapProblem;
    qint64 dropped = 0;
    // Every message, of whatever kind.
    qint64 received = 0;
    QByteArrayList others;
    QByteArray problem;
};

#endif // FLOODTALLY_H

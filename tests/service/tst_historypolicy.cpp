// SPDX-License-Identifier: BSD-3-Clause
#include "heldsinklock.h"

#include <qhistorypolicy.h>

#include <QtTest/QtTest>

// The history's policy alone: what it admits, the room it has made, where
// a history ends and what its end tells.
class tst_HistoryPolicy : public QObject
{
    Q_OBJECT

private slots:
    void admission_data();
    void admission();
    void roomMadeForAnEighthMore_data();
    void roomMadeForAnEighthMore();
    void endTellsWhatWasKept();
    void keptAgainBeforeItsEndWasTold();
    void noCapacityKeepsNothing();
};

// Lets QTest carry the enum in a QVariant, from the table's column to QFETCH.
Q_DECLARE_METATYPE(QHistoryPolicy::Admission)

void tst_HistoryPolicy::admission_data()
{
    // The rows try both sides of each bound: 800 is kept and 801 wants room, 1000 still only wants
    // it and 1001 needs it. A packet's own size is judged apart from that: 801 bytes exceed the
    // whole history, so the packet gives way, whatever insideSink says.
    QTest::addColumn<qint64>("pendingAfter");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("insideSink");
    QTest::addColumn<QHistoryPolicy::Admission>("expected");
    // A history of 800 bytes: a quarter over it is 1000.
    QTest::newRow("fits") << qint64(800) << qint64(100) << false << QHistoryPolicy::Kept;
    QTest::newRow("over, room wanted") << qint64(801) << qint64(100) << false
                                       << QHistoryPolicy::RoomWanted;
    QTest::newRow("a quarter over, still wanted") << qint64(1000) << qint64(100) << false
                                                  << QHistoryPolicy::RoomWanted;
    QTest::newRow("further, room needed") << qint64(1001) << qint64(100) << false
                                          << QHistoryPolicy::RoomNeeded;
    // The same figures as the row before, but inside the sink the answer is a refusal instead of a
    // call for room. Unlike GivenWay, this outcome adds nothing to the overwritten count.
    QTest::newRow("over, inside the sink") << qint64(1001) << qint64(100) << true
                                           << QHistoryPolicy::NotKept;
    QTest::newRow("larger than the history") << qint64(900) << qint64(801) << false
                                             << QHistoryPolicy::GivenWay;
    QTest::newRow("larger than the history, inside the sink")
            << qint64(900) << qint64(801) << true << QHistoryPolicy::GivenWay;
}

void tst_HistoryPolicy::admission()
{
    QFETCH(qint64, pendingAfter);
    QFETCH(qint64, size);
    QFETCH(bool, insideSink);
    QFETCH(QHistoryPolicy::Admission, expected);
    QHistoryPolicy history(800);
    QVERIFY(history.isKept());
    QCOMPARE(history.admit(pendingAfter, size, insideSink), expected);
    // A packet that gave way is counted at the end.
    HeldSinkLock consumer;
    // The count can be read only through takeEnd, which needs a history that has ended. With an
    // end at offset 0 it can be taken at once, with nothing handed over.
    QVERIFY(history.end(0));
    QHistoryPolicy::Ended ended{};
    QVERIFY(history.takeEnd(consumer.held(), 0, &ended));
    QCOMPARE(ended.overwritten, quint64(expected == QHistoryPolicy::GivenWay ? 1 : 0));
}

void tst_HistoryPolicy::roomMadeForAnEighthMore_data()
{
    QTest::addColumn<qint64>("pending");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("excess");
    // A history of 800 bytes: room is made down to seven eighths, 700.
    QTest::newRow("just over") << qint64(800) << qint64(1) << qint64(101);
    // What is pending and what is to come are taken together: 1000 + 100 - 700 = 400. In the next
    // row 600 + 100 is exactly 700, so nothing has to go.
    QTest::newRow("far over") << qint64(1000) << qint64(100) << qint64(400);
    QTest::newRow("within seven eighths") << qint64(600) << qint64(100) << qint64(0);
}

void tst_HistoryPolicy::roomMadeForAnEighthMore()
{
    QFETCH(qint64, pending);
    QFETCH(qint64, size);
    QFETCH(qint64, excess);
    QHistoryPolicy history(800);
    HeldSinkLock consumer;
    QList<qint64> asked;
    // The first callable tells how many bytes are pending, the second is asked to free a number of
    // bytes and returns how many packets gave way. The 7 is therefore a count of packets, not
    // bytes, and has to come back in the end's overwritten count.
    history.makeRoom(consumer.held(), size, [pending] { return pending; },
                     [&asked](qint64 bytes) {
                         asked << bytes;
                         return quint64(7);
                     });
    // The list also shows how often room was asked for: once with the whole excess, or not at all.
    // A request for 0 bytes would fail the last row.
    QCOMPARE(asked, excess > 0 ? QList<qint64>{excess} : QList<qint64>{});
    QVERIFY(history.end(1234));
    QHistoryPolicy::Ended ended{};
    QVERIFY(history.takeEnd(consumer.held(), 1234, &ended));
    QCOMPARE(ended.overwritten, quint64(excess > 0 ? 7 : 0));
}

void tst_HistoryPolicy::endTellsWhatWasKept()
{
    QHistoryPolicy history(800);
    HeldSinkLock consumer;
    QCOMPARE(history.endOffset(), QHistoryPolicy::noEnd);
    QVERIFY(!history.isEnding());
    history.startCount(consumer.held());
    // These 3 and the 2 counted after end() make the 5 kept: what is handed over goes on counting
    // until the end is taken.
    history.countHanded(consumer.held(), 3);
    QCOMPARE(history.admit(900, 801, false), QHistoryPolicy::GivenWay);
    // Read before end(), as the lower bound for the time that the end reports.
    const qint64 before = QDeadlineTimer::current().deadlineNSecs();
    QVERIFY(history.end(500));
    QVERIFY(!history.isKept());
    QVERIFY(history.isEnding());
    QCOMPARE(history.endOffset(), quint64(500));
    // Once only, for one reader.
    QVERIFY(!history.end(600));
    history.countHanded(consumer.held(), 2);
    QHistoryPolicy::Ended ended{};
    // One short of the offset the end is not due, and the refused call must leave it pending. That
    // 500 then suffices also shows that the refused end(600) did not move it.
    QVERIFY(!history.takeEnd(consumer.held(), 499, &ended));
    QVERIFY(history.takeEnd(consumer.held(), 500, &ended));
    QCOMPARE(ended.kept, quint64(5));
    QCOMPARE(ended.overwritten, quint64(1));
    QVERIFY(ended.since >= before);
    QVERIFY(!history.isEnding());
    // The next history counts from its own start.
    history.keep();
    history.startCount(consumer.held());
    history.countHanded(consumer.held(), 1);
    QVERIFY(history.end(700));
    QVERIFY(history.takeEnd(consumer.held(), 700, &ended));
    // 1 and not 6, with nothing overwritten: neither total of the first history runs on into this
    // one.
    QCOMPARE(ended.kept, quint64(1));
    QCOMPARE(ended.overwritten, quint64(0));
}

void tst_HistoryPolicy::keptAgainBeforeItsEndWasTold()
{
    // The reader went before its end was reached: that history is part of
    // the next one, and the count of what gave way goes on.
    QHistoryPolicy history(800);
    HeldSinkLock consumer;
    QCOMPARE(history.admit(900, 801, false), QHistoryPolicy::GivenWay);
    QVERIFY(history.end(500));
    // Keeping again withdraws the end at 500, so reaching that offset tells nothing any more. The
    // two packets given way, one on each side of this call, add up to the 2 told at 900.
    history.keep();
    QVERIFY(history.isKept());
    QVERIFY(!history.isEnding());
    QHistoryPolicy::Ended ended{};
    QVERIFY(!history.takeEnd(consumer.held(), 500, &ended));
    QCOMPARE(history.admit(900, 801, false), QHistoryPolicy::GivenWay);
    QVERIFY(history.end(900));
    QVERIFY(history.takeEnd(consumer.held(), 900, &ended));
    QCOMPARE(ended.overwritten, quint64(2));
}

void tst_HistoryPolicy::noCapacityKeepsNothing()
{
    // With no capacity, keep() cannot turn the history on, and end() reports that there was none
    // to end, so no notice becomes pending.
    QHistoryPolicy history(0);
    QVERIFY(!history.isKept());
    history.keep();
    QVERIFY(!history.isKept());
    QVERIFY(!history.end(10));
    QVERIFY(!history.isEnding());
}

QTEST_GUILESS_MAIN(tst_HistoryPolicy)
#include "tst_historypolicy.moc"

// SPDX-License-Identifier: BSD-3-Clause
#include "heldsinklock.h"

#include <qflushwaiters.h>
#include <qlastpackethold.h>

#include <QtTest/QtTest>

#include <thread>

// What the hand-over waits for, each alone: the hold of a last packet, and
// the tickets of the threads that wait for a flush.
class tst_HandOverWaits : public QObject
{
    Q_OBJECT

private slots:
    void lastHoldEndsWithTheLastCall_data();
    void lastHoldEndsWithTheLastCall();
    void ticketsServedUpTo();
    void waitEndsWhenServed();
};

void tst_HandOverWaits::lastHoldEndsWithTheLastCall_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<quint64>("end");
    // hN: a last packet ending at N queued; e: a call that queued one ends;
    // r: the grace is over, and the release is tried.
    QTest::newRow("none") << "" << QLastPacketHold::noEnd;
    QTest::newRow("held while in progress") << "h10" << quint64(10);
    QTest::newRow("held through the grace") << "h10 e" << quint64(10);
    QTest::newRow("released after it") << "h10 e r" << QLastPacketHold::noEnd;
    QTest::newRow("the latest end holds") << "h10 h30 h20" << quint64(30);
    QTest::newRow("one of two calls ended") << "h10 h20 e r" << quint64(20);
    QTest::newRow("both ended") << "h10 h20 e e r" << QLastPacketHold::noEnd;
    QTest::newRow("another came in the grace") << "h10 e h20 r" << quint64(20);
    QTest::newRow("an end without a call") << "e h10 r" << quint64(10);
}

void tst_HandOverWaits::lastHoldEndsWithTheLastCall()
{
    QFETCH(QString, script);
    QFETCH(quint64, end);
    QLastPacketHold hold;
    int inProgress = 0;
    for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
        if (step.startsWith(u'h')) {
            hold.hold(step.mid(1).toULongLong());
            ++inProgress;
        } else if (step == QLatin1String("e")) {
            // Only the call that was the last in progress starts the grace.
            QCOMPARE(hold.callEnded(), inProgress == 1);
            inProgress = qMax(0, inProgress - 1);
        } else if (step == QLatin1String("r")) {
            QCOMPARE(hold.release(), inProgress == 0);
        }
    }
    QCOMPARE(hold.end(), end);
}

void tst_HandOverWaits::ticketsServedUpTo()
{
    QFlushWaiters waiters;
    HeldSinkLock consumer;
    const QDeadlineTimer deadline(5000);
    const quint64 first = waiters.request(deadline);
    const quint64 second = waiters.request(deadline);
    QVERIFY(second > first);
    QCOMPARE(waiters.deadline().deadline(), deadline.deadline());
    // A round that read the count before the second ticket serves the first.
    QVERIFY(waiters.isWaiting(first));
    waiters.serve(consumer.held(), first);
    QVERIFY(waiters.isServed(first));
    QVERIFY(!waiters.isServed(second));
    QVERIFY(waiters.isWaiting(waiters.requested()));
    QVERIFY(waiters.wait(first, QDeadlineTimer(0)));
    // Not served: the wait ends at its deadline, and says so.
    QVERIFY(!waiters.wait(second, QDeadlineTimer(20)));
    waiters.serveAll(consumer.held());
    QVERIFY(waiters.isServed(second));
    QVERIFY(!waiters.isWaiting(waiters.requested()));
}

void tst_HandOverWaits::waitEndsWhenServed()
{
    QFlushWaiters waiters;
    const quint64 ticket = waiters.request(QDeadlineTimer(20000));
    std::thread server([&waiters, ticket] {
        QMutex mutex;
        const QSinkLock lock(&mutex);
        // Whether the waiter is in its wait yet or not, it is woken.
        waiters.serve(lock.held(), ticket);
    });
    const bool served = waiters.wait(ticket, QDeadlineTimer(20000));
    server.join();
    QVERIFY(served);
}

QTEST_GUILESS_MAIN(tst_HandOverWaits)
#include "tst_handoverwaits.moc"

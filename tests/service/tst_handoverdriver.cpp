// SPDX-License-Identifier: BSD-3-Clause
#include <qhandoverdriver.h>
#include <qsinklock.h>

#include <QtCore/qbuffer.h>
#include <QtTest/QtTest>

#include <deque>

// The driver of rounds alone, on the test's own thread: the events it posts
// are delivered only when the test lets them, so every round is counted.
class tst_HandOverDriver : public QObject
{
    Q_OBJECT

private slots:
    void roundsUntilOneFindsNothing_data();
    void roundsUntilOneFindsNothing();
    void oneWakeUpPendingAtATime();
    void noRoomWaitsForTheDevice();
    void lastLookPostsARound();
};

namespace {
// Rounds that give the outcomes they are told, in turn, then NothingPending.
class ScriptedRounds : public QHandOverDriver::Rounds
{
public:
    QHandOverDriver::Outcome handOverRound() override
    {
        ++rounds;
        if (outcomes.empty())
            return QHandOverDriver::NothingPending;
        const QHandOverDriver::Outcome next = outcomes.front();
        outcomes.pop_front();
        return next;
    }
    // Something came as the round ended, for as many looks as this says.
    bool anythingPending() const override { return pendingLooks > 0 && pendingLooks-- > 0; }

    std::deque<QHandOverDriver::Outcome> outcomes;
    int rounds = 0;
    mutable int pendingLooks = 0;
};

struct Driven
{
    Driven()
    {
        driver.start(rounds, QThread::currentThread());
    }
    ~Driven()
    {
        driver.retire();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Delivers what was posted, and what that posts, until nothing is left.
    void deliver()
    {
        for (int i = 0; i < 100; ++i)
            QCoreApplication::sendPostedEvents();
    }

    QSharedPointer<ScriptedRounds> rounds = QSharedPointer<ScriptedRounds>::create();
    QHandOverDriver driver;
};
} // namespace

Q_DECLARE_METATYPE(QHandOverDriver::Outcome)

void tst_HandOverDriver::roundsUntilOneFindsNothing_data()
{
    QTest::addColumn<int>("handedOver");
    QTest::newRow("nothing") << 0;
    QTest::newRow("one batch") << 1;
    QTest::newRow("five batches") << 5;
}

void tst_HandOverDriver::roundsUntilOneFindsNothing()
{
    QFETCH(int, handedOver);
    Driven driven;
    driven.rounds->outcomes.assign(size_t(handedOver), QHandOverDriver::HandedOver);
    driven.driver.wakeUpOnce();
    QCOMPARE(driven.rounds->rounds, 0);
    driven.deliver();
    // Each batch posts the next round, and the one that finds nothing ends.
    QCOMPARE(driven.rounds->rounds, handedOver + 1);
    // The flag is clear again: the next packet wakes a round.
    driven.driver.wakeUpOnce();
    driven.deliver();
    QCOMPARE(driven.rounds->rounds, handedOver + 2);
}

void tst_HandOverDriver::oneWakeUpPendingAtATime()
{
    Driven driven;
    for (int i = 0; i < 10; ++i)
        driven.driver.wakeUpOnce();
    driven.deliver();
    QCOMPARE(driven.rounds->rounds, 1);
    // A round of its own, even with one pending.
    driven.driver.wakeUpOnce();
    driven.driver.wakeUpAnew();
    driven.deliver();
    QCOMPARE(driven.rounds->rounds, 3);
}

void tst_HandOverDriver::noRoomWaitsForTheDevice()
{
    Driven driven;
    QBuffer device;
    QVERIFY(device.open(QIODevice::WriteOnly));
    {
        QMutex mutex;
        const QSinkLock lock(&mutex);
        driven.driver.watch(lock.held(), &device);
        // Watched once, however often it is given.
        driven.driver.watch(lock.held(), &device);
    }
    driven.rounds->outcomes = {QHandOverDriver::NoRoom};
    driven.driver.wakeUpOnce();
    driven.deliver();
    QCOMPARE(driven.rounds->rounds, 1);
    // The wake-up stays pending: packets queued meanwhile post no round.
    driven.driver.wakeUpOnce();
    driven.deliver();
    QCOMPARE(driven.rounds->rounds, 1);
    // The device's report of bytes written resumes, once.
    emit device.bytesWritten(1);
    QCOMPARE(driven.rounds->rounds, 2);
    emit device.bytesWritten(1);
    QCOMPARE(driven.rounds->rounds, 2);
    // After it found nothing, the next packet wakes a round again.
    driven.driver.wakeUpOnce();
    driven.deliver();
    QCOMPARE(driven.rounds->rounds, 3);

    // A hand-over outside a round that found no room waits as one would,
    // and one that then finds room goes on as a round.
    driven.driver.handedOver(QHandOverDriver::NoRoom);
    driven.driver.resume();
    QCOMPARE(driven.rounds->rounds, 4);
    driven.driver.handedOver(QHandOverDriver::NoRoom);
    driven.driver.handedOver(QHandOverDriver::HandedOver);
    QCOMPARE(driven.rounds->rounds, 5);
    driven.driver.resume();
    QCOMPARE(driven.rounds->rounds, 5);
}

void tst_HandOverDriver::lastLookPostsARound()
{
    // Something queued as the round found nothing, after the flag was
    // read: the round's last look posts the next.
    Driven driven;
    driven.rounds->pendingLooks = 1;
    driven.driver.wakeUpOnce();
    driven.deliver();
    QCOMPARE(driven.rounds->rounds, 2);
    // And the flag is clear after that one.
    driven.driver.wakeUpOnce();
    driven.deliver();
    QCOMPARE(driven.rounds->rounds, 3);
}

QTEST_GUILESS_MAIN(tst_HandOverDriver)
#include "tst_handoverdriver.moc"

// SPDX-License-Identifier: BSD-3-Clause
#include "eventloopthread.h"

#include <qpackethandover.h>

#include <QtCore/qsemaphore.h>
#include <QtTest/QtTest>

#include <atomic>
#include <memory>

// The hand-over's object in the receiver's thread outlives neither the
// hand-over nor that thread: whatever its thread is doing when the
// hand-over goes, and even if the thread ends with its events undelivered.
// A leak shows in the build with LeakSanitizer.
class tst_PacketHandOver : public QObject
{
    Q_OBJECT

private slots:
    void destroyedAroundItsThreadsEnd_data();
    void destroyedAroundItsThreadsEnd();
};

// Keeps its thread in a call until released, and then has it either leave
// its loop, with whatever was posted meanwhile still queued, or go on.
// Called by name, so that all Qt carries to the thread is its own, out of
// ThreadSanitizer's sight.
class Blocker : public QObject
{
    Q_OBJECT
public:
    QSemaphore busy;
    QSemaphore release;
    QSemaphore reached;
    std::atomic<bool> leaveLoop{false};

public slots:
    void block()
    {
        busy.release();
        release.acquire();
        if (leaveLoop)
            QThread::currentThread()->quit();
    }
    // Posted last: once it has run, everything posted before it has been
    // delivered.
    void mark() { reached.release(); }
};

enum ThreadEnd { GoesOn, EndsAfterwards, EndedBefore };
Q_DECLARE_METATYPE(ThreadEnd)

void tst_PacketHandOver::destroyedAroundItsThreadsEnd_data()
{
    QTest::addColumn<ThreadEnd>("threadEnd");
    QTest::newRow("thread busy, then delivers the wake-up") << GoesOn;
    QTest::newRow("thread busy, then ends") << EndsAfterwards;
    QTest::newRow("thread already ended") << EndedBefore;
}

void tst_PacketHandOver::destroyedAroundItsThreadsEnd()
{
    QFETCH(ThreadEnd, threadEnd);
    EventLoopThread thread;
    Blocker receiver;
    receiver.leaveLoop = threadEnd != GoesOn;
    receiver.moveToThread(thread.qThread());
    QMetaObject::invokeMethod(&receiver, "block", Qt::QueuedConnection);
    receiver.busy.acquire();

    std::atomic<int> batches{0};
    auto handOver = std::make_unique<QPacketHandOver>(
            &receiver, [&](const QList<QByteArray> &, quint64) { ++batches; });
    QVERIFY(handOver->enqueue(QByteArrayLiteral("packet")));
    QVERIFY(handOver->hasPending());

    if (threadEnd == EndedBefore) {
        receiver.release.release();
        thread.stop();
        handOver.reset();
    } else {
        handOver.reset();
        QMetaObject::invokeMethod(&receiver, "mark", Qt::QueuedConnection);
        receiver.release.release();
        if (threadEnd == GoesOn)
            receiver.reached.acquire();
        thread.stop();
    }
    // Neither the wake-up, delivered or not, nor anything else reached the
    // sink once the hand-over had gone.
    QCOMPARE(batches.load(), 0);
}

QTEST_GUILESS_MAIN(tst_PacketHandOver)
#include "tst_packethandover.moc"

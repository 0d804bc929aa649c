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

// Keeps its thread in a call until released, and then has it leave its loop
// with whatever was posted meanwhile still queued. Called by name, so that
// all Qt carries to the thread is its own, out of ThreadSanitizer's sight.
class Blocker : public QObject
{
    Q_OBJECT
public:
    QSemaphore busy;
    QSemaphore release;

public slots:
    void block()
    {
        busy.release();
        release.acquire();
        QThread::currentThread()->quit();
    }
};

void tst_PacketHandOver::destroyedAroundItsThreadsEnd_data()
{
    QTest::addColumn<bool>("threadEndsFirst");
    QTest::newRow("thread busy, then ends") << false;
    QTest::newRow("thread already ended") << true;
}

void tst_PacketHandOver::destroyedAroundItsThreadsEnd()
{
    QFETCH(bool, threadEndsFirst);
    EventLoopThread thread;
    Blocker receiver;
    receiver.moveToThread(thread.qThread());
    QMetaObject::invokeMethod(&receiver, "block", Qt::QueuedConnection);
    receiver.busy.acquire();

    std::atomic<int> batches{0};
    auto handOver = std::make_unique<QPacketHandOver>(
            &receiver, [&](const QList<QByteArray> &, quint64) { ++batches; });
    QVERIFY(handOver->enqueue(QByteArrayLiteral("packet")));
    QVERIFY(handOver->hasPending());

    if (threadEndsFirst) {
        receiver.release.release();
        thread.stop();
        handOver.reset();
    } else {
        handOver.reset();
        receiver.release.release();
        thread.stop();
    }
    // Neither the wake-up nor anything else reached the sink.
    QCOMPARE(batches.load(), 0);
}

QTEST_GUILESS_MAIN(tst_PacketHandOver)
#include "tst_packethandover.moc"

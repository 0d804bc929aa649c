// SPDX-License-Identifier: BSD-3-Clause
#include "joiningthread.h"

#include <qforwardingsnapshot.h>

#include <QtCore/qscopeguard.h>
#include <QtTest/QtTest>

#include <atomic>
#include <vector>

// What logging threads read without a lock while it is being changed.
class tst_Snapshot : public QObject
{
    Q_OBJECT

private slots:
    void readersNeverSeeHalfAChange();
    void readerWaitsForChangeInProgress();
};

namespace {
void handlerA(QtMsgType, const QMessageLogContext &, const QString &) {}
void handlerB(QtMsgType, const QMessageLogContext &, const QString &) {}

// Two timers apart in both their halves, each belonging to one handler.
struct Pairing
{
    Pairing()
    {
        a.start();
        QTest::qSleep(20);
        b.start();
    }
    QElapsedTimer a;
    QElapsedTimer b;
};
} // namespace

void tst_Snapshot::readersNeverSeeHalfAChange()
{
    const Pairing timers;
    QVERIFY(timers.a != timers.b);
    QForwardingSnapshot snapshot;
    snapshot.publish({handlerA, timers.a});

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> sawB{0};
    std::vector<JoiningThread> readers;
    // Declared after the readers, so that a failed check stops them before
    // they are joined.
    const auto stopReaders = qScopeGuard([&] { stop = true; });
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const QForwardingSnapshot::Values values = snapshot.load();
                const bool a = values.previousHandler == handlerA && values.elapsedTimer == timers.a;
                const bool b = values.previousHandler == handlerB && values.elapsedTimer == timers.b;
                if (!a && !b)
                    ++torn;
                if (b)
                    ++sawB;
            }
        });
    }
    for (int i = 0; i < 200000; ++i) {
        const bool b = i % 2;
        snapshot.publish({b ? handlerB : handlerA, b ? timers.b : timers.a});
    }
    QTRY_VERIFY(sawB.load() > 0);
    stop = true;
    for (JoiningThread &reader : readers)
        reader.join();
    QCOMPARE(torn.load(), 0);
}

void tst_Snapshot::readerWaitsForChangeInProgress()
{
    const Pairing timers;
    QForwardingSnapshot snapshot;
    snapshot.publish({handlerA, timers.a});

    snapshot.beginChange();
    std::atomic<bool> done{false};
    QForwardingSnapshot::Values seen{nullptr, QElapsedTimer()};
    JoiningThread reader([&] {
        seen = snapshot.load();
        done = true;
    });
    QTest::qSleep(50);
    const bool returnedEarly = done.load();
    snapshot.publish({handlerB, timers.b});
    reader.join();

    QVERIFY(!returnedEarly);
    QVERIFY(seen.previousHandler == handlerB);
    QVERIFY(seen.elapsedTimer == timers.b);
}

QTEST_GUILESS_MAIN(tst_Snapshot)
#include "tst_snapshot.moc"

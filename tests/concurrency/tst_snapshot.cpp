// SPDX-License-Identifier: BSD-3-Clause
#include "joiningthread.h"

#include <qforwardingsnapshot.h>

#include <QtCore/qscopeguard.h>
#include <QtTest/QtTest>

#include <atomic>
#include <cstring>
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

// Two timers apart in both their words, each belonging to one handler, so
// that a reader given one word of each cannot take them for either. Two
// started timers share the word of whole seconds as a rule; an invalid one
// holds in both words a value that no started one does.
struct Pairing
{
    Pairing() { b.start(); }
    QElapsedTimer a;
    QElapsedTimer b;
};

quint64 timerWord(const QElapsedTimer &timer, int index)
{
    quint64 words[2];
    static_assert(sizeof words == sizeof timer, "a QElapsedTimer is two words");
    std::memcpy(words, static_cast<const void *>(&timer), sizeof words);
    return words[index];
}
} // namespace

void tst_Snapshot::readersNeverSeeHalfAChange()
{
    const Pairing timers;
    QVERIFY(timers.a != timers.b);
    QVERIFY(timerWord(timers.a, 0) != timerWord(timers.b, 0));
    QVERIFY(timerWord(timers.a, 1) != timerWord(timers.b, 1));
    QForwardingSnapshot snapshot;
    snapshot.publish({handlerA, timers.a});

    constexpr int readerCount = 4;
    // Loads that each reader makes while the writer is at work.
    constexpr int loadsEach = 2000;
    std::atomic<bool> stop{false};
    std::atomic<bool> publishing{false};
    std::atomic<int> readersDone{0};
    std::atomic<int> torn{0};
    std::atomic<int> sawB{0};
    std::vector<JoiningThread> readers;
    // Declared after the readers, so that a failed check stops them before
    // they are joined.
    const auto stopReaders = qScopeGuard([&] { stop = true; });
    for (int t = 0; t < readerCount; ++t) {
        readers.emplace_back([&] {
            int loads = 0;
            while (!stop.load()) {
                const bool counted = publishing.load();
                const QForwardingSnapshot::Values values = snapshot.load();
                const bool a = values.previousHandler == handlerA && values.elapsedTimer == timers.a;
                const bool b = values.previousHandler == handlerB && values.elapsedTimer == timers.b;
                if (!a && !b)
                    ++torn;
                if (b)
                    ++sawB;
                if (counted && ++loads == loadsEach)
                    ++readersDone;
            }
        });
    }
    // However late the readers start, they race the writer for as long as
    // it takes each to have read its share.
    publishing = true;
    for (bool b = true; readersDone.load() < readerCount; b = !b)
        snapshot.publish({b ? handlerB : handlerA, b ? timers.b : timers.a});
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

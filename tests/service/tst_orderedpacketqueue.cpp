// SPDX-License-Identifier: BSD-3-Clause
#include "heldsinklock.h"

#include <qorderedpacketqueue.h>

#include <QtTest/QtTest>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The ordered queue alone: records taken in the order of their offsets
// across the shards of the threads that wrote them, a record of drops at its
// place, and what a cut discards. Each writer is a thread of its own, and so
// a shard of its own, that runs one step at a time while the test waits:
// everything happens in the order the script gives.
class tst_OrderedPacketQueue : public QObject
{
    Q_OBJECT

private slots:
    void takenInOrder_data();
    void takenInOrder();
    void takeStopsAtTheStop_data();
    void takeStopsAtTheStop();
    void discardBelowACut_data();
    void discardBelowACut();
    void consumedStaysUntilRecycled();
};

namespace {
// A thread that runs the work it is given, one at a time, while the caller
// waits: a shard of its own.
class Writer
{
public:
    Writer() : thread([this] { run(); }) {}
    ~Writer()
    {
        {
            std::lock_guard<std::mutex> locker(mutex);
            quit = true;
            busy = true;
        }
        changed.notify_all();
        thread.join();
    }

    // Runs work on the writer's thread and returns once it has.
    void call(std::function<void()> work)
    {
        std::unique_lock<std::mutex> locker(mutex);
        pending = std::move(work);
        busy = true;
        changed.notify_all();
        changed.wait(locker, [this] { return !busy; });
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> locker(mutex);
                changed.wait(locker, [this] { return busy; });
                if (quit)
                    return;
                work = std::move(pending);
            }
            work();
            std::lock_guard<std::mutex> locker(mutex);
            busy = false;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> pending;
    bool busy = false;
    bool quit = false;
    std::thread thread;
};

constexpr int writerCount = 3;

// Runs a script against a queue. Steps, each a word:
//   A+text  writer A appends the packet "text"
//   A!      writer A has a packet refused: a record of drops
//   take    collects and takes everything that can be taken now
// What is taken reads as the packets' texts and "[N]" for a record of N
// drops, separated by spaces.
class Script
{
public:
    explicit Script(QOrderedPacketQueue *queue) : queue(queue) {}

    void run(const QString &script, const QSinkHeld &held)
    {
        for (const QString &word : script.split(u' '))
            step(word, held);
    }

    void step(const QString &word, const QSinkHeld &held)
    {
        if (word == QLatin1String("take")) {
            takeAll(held, std::numeric_limits<quint64>::max());
            return;
        }
        Writer &writer = writers[word.at(0).unicode() - 'A'];
        if (word.at(1) == u'!') {
            writer.call([this] { appendedDrop = queue->appendDrop(); });
            return;
        }
        const QByteArray text = word.mid(2).toUtf8();
        writer.call([this, text] {
            offsets << queue->append(
                    text.size(), QOrderedPacketQueue::Kind::Packet,
                    [&text](char *out) { memcpy(out, text.constData(), size_t(text.size())); },
                    [this](quint64 offset) { placedAt << offset; });
        });
    }

    void takeAll(const QSinkHeld &held, quint64 stop)
    {
        queue->collect(held);
        QOrderedPacketQueue::Record record;
        while (queue->next(held, stop, &record)) {
            if (record.kind == QOrderedPacketQueue::Kind::Drops)
                taken << '[' + QByteArray::number(record.droppedCount()) + ']';
            else
                taken << QByteArray(record.bytes, record.size);
            queue->consume(held);
        }
        queue->release(held);
    }

    QByteArrayList taken;
    // Each packet's offset as append returned it, and as placed was told.
    QList<quint64> offsets;
    QList<quint64> placedAt;
    // Whether the last drop made a record of its own.
    bool appendedDrop = false;

private:
    QOrderedPacketQueue *const queue;
    Writer writers[writerCount];
};

} // namespace

void tst_OrderedPacketQueue::takenInOrder_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("one shard") << "A+a A+b take" << QByteArray("a b");
    QTest::newRow("shards interleaved") << "A+a B+b A+c C+d B+e take" << QByteArray("a b c d e");
    QTest::newRow("drops at their place") << "A+a B! A+b take" << QByteArray("a [1] b");
    QTest::newRow("drops of a shard join") << "B! B! B! A+a take" << QByteArray("[3] a");
    QTest::newRow("a packet of the shard parts them")
            << "B! B+b B! A+a take" << QByteArray("[1] b [1] a");
    QTest::newRow("drops of two shards at one place, before the packet")
            << "A+a B! C! A+b take" << QByteArray("a [1] [1] b");
    QTest::newRow("drops after a collect make a record of their own")
            << "B! take B! A+a take" << QByteArray("[1] [1] a");
    QTest::newRow("drops last, told once collected") << "A+a B! take" << QByteArray("a [1]");
    QTest::newRow("taken in parts") << "A+a B+b take A+c B! take B+d take"
                                    << QByteArray("a b c [1] d");
}

void tst_OrderedPacketQueue::takenInOrder()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, expected);
    QOrderedPacketQueue queue;
    HeldSinkLock consumer;
    {
        Script run(&queue);
        run.run(script, consumer.held());
        QCOMPARE(run.taken.join(' '), expected);
        // Offsets count the bytes queued before, in the order of the calls.
        QCOMPARE(run.placedAt, run.offsets);
        quint64 expectedOffset = 0;
        for (int i = 0; i < run.offsets.size(); ++i) {
            QCOMPARE(run.offsets.at(i), expectedOffset);
            expectedOffset += 1;
        }
        QCOMPARE(queue.queued(), expectedOffset);
    }
    // What was taken is released.
    QCOMPARE(queue.pendingBytes(), qint64(0));
    QCOMPARE(queue.released(), queue.queued());
}

void tst_OrderedPacketQueue::takeStopsAtTheStop_data()
{
    QTest::addColumn<quint64>("stop");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<qint64>("pending");
    // Packets of 2, 3 and 1 bytes: offsets 0, 2 and 5.
    QTest::newRow("at the start") << quint64(0) << QByteArray("") << qint64(6);
    QTest::newRow("inside the first") << quint64(1) << QByteArray("aa") << qint64(4);
    QTest::newRow("at the second") << quint64(2) << QByteArray("aa") << qint64(4);
    QTest::newRow("at the third") << quint64(5) << QByteArray("aa bbb") << qint64(1);
    QTest::newRow("beyond") << quint64(100) << QByteArray("aa bbb c") << qint64(0);
}

void tst_OrderedPacketQueue::takeStopsAtTheStop()
{
    QFETCH(quint64, stop);
    QFETCH(QByteArray, expected);
    QFETCH(qint64, pending);
    QOrderedPacketQueue queue;
    HeldSinkLock consumer;
    Script run(&queue);
    run.run(QStringLiteral("A+aa B+bbb A+c"), consumer.held());
    QCOMPARE(queue.queued(), quint64(6));
    run.takeAll(consumer.held(), stop);
    QCOMPARE(run.taken.join(' '), expected);
    QCOMPARE(queue.pendingBytes(), pending);
    // The rest follows from where the take stopped.
    run.takeAll(consumer.held(), std::numeric_limits<quint64>::max());
    QCOMPARE(run.taken.join(' '), QByteArray("aa bbb c"));
    QCOMPARE(queue.pendingBytes(), qint64(0));
}

void tst_OrderedPacketQueue::discardBelowACut_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<quint64>("discarded");
    QTest::addColumn<QByteArray>("left");
    // discardOldest(bytes): at least that many bytes of the oldest packets.
    QTest::newRow("none") << "A+aa B+bb A+cc" << qint64(0) << quint64(0) << QByteArray("aa bb cc");
    QTest::newRow("the first") << "A+aa B+bb A+cc" << qint64(2) << quint64(1) << QByteArray("bb cc");
    QTest::newRow("into the second, which goes whole")
            << "A+aa B+bb A+cc" << qint64(3) << quint64(2) << QByteArray("cc");
    QTest::newRow("all") << "A+aa B+bb A+cc" << qint64(100) << quint64(3) << QByteArray("");
    QTest::newRow("drops below the cut count as many")
            << "A+aa B! B! A+bb C+cc" << qint64(4) << quint64(4) << QByteArray("cc");
    QTest::newRow("drops at the cut go with it")
            << "A+aa B! A+bb" << qint64(2) << quint64(2) << QByteArray("bb");
}

void tst_OrderedPacketQueue::discardBelowACut()
{
    QFETCH(QString, script);
    QFETCH(qint64, bytes);
    QFETCH(quint64, discarded);
    QFETCH(QByteArray, left);
    QOrderedPacketQueue queue;
    HeldSinkLock consumer;
    Script run(&queue);
    run.run(script, consumer.held());
    QCOMPARE(queue.discardOldest(consumer.held(), bytes), discarded);
    run.takeAll(consumer.held(), std::numeric_limits<quint64>::max());
    QCOMPARE(run.taken.join(' '), left);
    // Then everything, and nothing is left pending.
    queue.discardAll(consumer.held());
    QCOMPARE(queue.pendingBytes(), qint64(0));
}

// What a take consumed is read where it lies, by Qt's server, until the
// sink has returned: the chunks read to their end go back to the making
// threads, or to the pool that gives them out, only when recycled.
void tst_OrderedPacketQueue::consumedStaysUntilRecycled()
{
    // Four records fill a chunk; more chunks than a shard keeps as spares.
    constexpr qsizetype packetSize = chunkCapacity / 4 - 2 * qsizetype(sizeof(quint64));
    constexpr int packets = 4 * 6;
    QOrderedPacketQueue queue;
    queue.reserve(4 * packets * chunkCapacity);
    HeldSinkLock consumer;
    const auto append = [&queue](char fill) {
        for (int i = 0; i < packets; ++i) {
            queue.append(packetSize, QOrderedPacketQueue::Kind::Packet,
                         [fill](char *out) { memset(out, fill, size_t(packetSize)); },
                         [](quint64) {});
        }
    };
    append('a');
    queue.collect(consumer.held());
    QVector<const char *> consumed;
    QOrderedPacketQueue::Record record;
    while (queue.next(consumer.held(), std::numeric_limits<quint64>::max(), &record)) {
        consumed << record.bytes;
        queue.consume(consumer.held());
    }
    queue.release(consumer.held());
    QCOMPARE(consumed.size(), packets);
    // Written meanwhile, into chunks that the pool gives out.
    append('b');
    const QByteArray expected(packetSize, 'a');
    for (const char *bytes : qAsConst(consumed))
        QCOMPARE(QByteArray(bytes, packetSize), expected);
    queue.recycle(consumer.held());
}

QTEST_GUILESS_MAIN(tst_OrderedPacketQueue)
#include "tst_orderedpacketqueue.moc"

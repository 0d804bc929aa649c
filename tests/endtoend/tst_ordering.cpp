// SPDX-License-Identifier: BSD-3-Clause
#include "hostprocess.h"
#include "messagecollector.h"
#include "orderedlogging.h"

#include <QtCore/qhash.h>
#include <QtTest/QtTest>

#include <memory>

// Two messages that the program orders, on one thread or across threads by
// a join, a lock, a queued call or an atomic, reach the client in that
// order through Qt's real connector. Each ordering is repeated often enough
// in one run that a hand-over which lets a later message overtake an
// earlier one shows.
class tst_Ordering : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void orderedMessagesArriveInOrder_data();
    void orderedMessagesArriveInOrder();

private:
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<MessageCollector> client;
};

void tst_Ordering::cleanup()
{
    if (QTest::currentTestFailed() && host)
        qWarning("test host's standard error:\n%s", host->standardError().constData());
    client.reset();
    host.reset();
}

void tst_Ordering::orderedMessagesArriveInOrder_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<int>("steps");
    QTest::addColumn<int>("repetitions");

    QTest::newRow("a worker's messages, then the joining thread's") << QByteArray("join") << 2 << 300;
    QTest::newRow("two threads taking turns through a mutex") << QByteArray("mutex") << 3 << 1000;
    QTest::newRow("eight threads chained through one mutex") << QByteArray("chain") << 9 << 200;
    QTest::newRow("a queued call to another thread") << QByteArray("signal") << 2 << 2000;
    QTest::newRow("an atomic flag another thread waits for") << QByteArray("atomic") << 2 << 2000;
}

void tst_Ordering::orderedMessagesArriveInOrder()
{
    QFETCH(QByteArray, scenario);
    QFETCH(int, steps);
    QFETCH(int, repetitions);

    host = std::make_unique<HostProcess>();
    const quint16 port = host->reservePort();
    // The host's own handler only counts: a handler that writes each message
    // out would space the messages too far apart to race.
    host->startWith(QStringLiteral("port:%1,host:127.0.0.1,block,services:DebugMessages").arg(port),
                    {QStringLiteral("--count-only")});
    client = std::make_unique<MessageCollector>();
    QVERIFY2(client->open(port), qPrintable(client->problem()));
    QVERIFY(host->waitForLine("READY"));

    QVERIFY(host->run("ordered " + scenario + ' ' + QByteArray::number(repetitions)));
    const int expected = steps * repetitions * orderedMessagesPerStep;
    QVERIFY2(client->waitForMessages(expected), qPrintable(client->problem()));

    // The latest step each repetition has shown.
    QVector<int> latestStep(repetitions, 0);
    QHash<int, QByteArray> overtaken;
    for (const DebugMessage &message : client->messages()) {
        const QList<QByteArray> words = message.text.split(' ');
        QCOMPARE(message.category, QByteArray("host.order"));
        QCOMPARE(words.size(), 3);
        QCOMPARE(words.at(0), scenario);
        const int repetition = words.at(1).toInt();
        const int step = words.at(2).toInt();
        QVERIFY(repetition >= 0 && repetition < repetitions);
        QCOMPARE(message.line, step);
        if (step < latestStep[repetition] && !overtaken.contains(repetition))
            overtaken.insert(repetition, "step " + QByteArray::number(step) + " after step "
                                                 + QByteArray::number(latestStep[repetition]));
        latestStep[repetition] = qMax(latestStep[repetition], step);
    }
    QCOMPARE(client->messages().size(), expected);
    QVERIFY2(overtaken.isEmpty(),
             qPrintable(QStringLiteral("%1 of %2 repetitions arrived out of order, e.g. repetition "
                                       "%3: %4")
                                .arg(overtaken.size())
                                .arg(repetitions)
                                .arg(overtaken.isEmpty() ? 0 : overtaken.begin().key())
                                .arg(QString::fromLatin1(overtaken.isEmpty() ? QByteArray()
                                                                              : overtaken.begin().value()))));
}

QTEST_GUILESS_MAIN(tst_Ordering)
#include "tst_ordering.moc"

// SPDX-License-Identifier: BSD-3-Clause
#include "boundprocess.h"

#include <QtTest/QtTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>

// Every helper process that a test starts ends with the test, whatever ends
// the test: here a stand-in for a test, which has started a helper as the
// tests do, is killed with SIGKILL, which no code of its own outlives.
class tst_HelperLifetime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void endsWithItsTest_data();
    void endsWithItsTest();

private:
    // Helpers seen that have not been reaped yet.
    QVector<pid_t> helpers;
};

namespace {
// Whether that child of ours ended within the bound; it is reaped if so.
bool reaped(pid_t pid, int timeoutMs)
{
    return QTest::qWaitFor([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, timeoutMs);
}
} // namespace

void tst_HelperLifetime::initTestCase()
{
    // What the stand-in leaves behind comes to us rather than to init, so
    // that we can see it end, reap it, and end it if it does not.
    QVERIFY(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
}

void tst_HelperLifetime::cleanup()
{
    for (const pid_t pid : qAsConst(helpers)) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    helpers.clear();
}

void tst_HelperLifetime::endsWithItsTest_data()
{
    QTest::addColumn<QString>("helper");
    QTest::newRow("a test host waiting for its client") << QStringLiteral("waiting-host");
    QTest::newRow("a test host flooding from eight threads, its main thread stuck")
            << QStringLiteral("flooding-host");
    QTest::newRow("qtlogcat waiting for its application, writing into a file")
            << QStringLiteral("logcat");
}

void tst_HelperLifetime::endsWithItsTest()
{
    QFETCH(QString, helper);

    BoundProcess test;
    test.start(QStringLiteral(HELPER_OWNER), {helper});
    QVERIFY(test.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return test.canReadLine() || test.state() != QProcess::Running; },
                            10000));
    const QByteArray line = test.readLine().trimmed();
    QVERIFY2(line.startsWith("CHILD "), QByteArray(line + test.readAllStandardError()).constData());
    const pid_t pid = pid_t(line.mid(6).toLongLong());
    QVERIFY(pid > 0);
    helpers << pid;
    QCOMPARE(::kill(pid, 0), 0);

    ::kill(pid_t(test.processId()), SIGKILL);
    QVERIFY(test.waitForFinished(5000));
    // The kernel ends the helper as its parent goes, at once; an orphan that
    // keeps running would still be there after this.
    QVERIFY2(reaped(pid, 5000), "the helper outlived its test");
    helpers.removeOne(pid);
}

QTEST_GUILESS_MAIN(tst_HelperLifetime)
#include "tst_helperlifetime.moc"

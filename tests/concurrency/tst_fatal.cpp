// SPDX-License-Identifier: BSD-3-Clause
#include <boundprocess.h>

#include <QtTest/QtTest>

// A fatal message reaches the client before the previous handler, which
// Qt follows with abort(): watched from outside, in a child process.
class tst_Fatal : public QObject
{
    Q_OBJECT

private slots:
    void clientBeforePreviousHandler();
};

void tst_Fatal::clientBeforePreviousHandler()
{
    BoundProcess host;
    host.start(QStringLiteral(FATAL_HOST), QStringList());
    QVERIFY(host.waitForFinished(30000));
    const QByteArray errors = host.readAllStandardError();
    QVERIFY2(host.exitStatus() == QProcess::CrashExit, errors.constData());
    QCOMPARE(host.readAllStandardOutput(), QByteArray("client\nprevious handler: fatal 42\n"));
}

QTEST_GUILESS_MAIN(tst_Fatal)
#include "tst_fatal.moc"

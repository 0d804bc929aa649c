// SPDX-License-Identifier: BSD-3-Clause
// Stands in for a test: starts one helper process as the tests start it and
// reports "CHILD pid", then runs until it is killed, as a test that hangs
// runs until its time limit.
#include "boundprocess.h"
#include "reservedport.h"

#include <hostprocess.h>

#include <QtCore/qcoreapplication.h>
#include <QtTest/qtest.h>

#include <cstdio>

namespace {
void report(qint64 pid)
{
    std::printf("CHILD %lld\n", pid);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString helper = app.arguments().value(1);
    HostProcess host;
    BoundProcess logcat;
    const ReservedPort nobodyListens;
    if (helper == QLatin1String("waiting-host")) {
        // Blocks until a client says hello, which none does, once Qt's
        // connector has said that it waits: nothing it writes later meets
        // a closed pipe.
        host.start(host.reservePort());
        if (!QTest::qWaitFor([&] { return !host.handled().isEmpty(); }, 10000))
            return 1;
        report(host.processId());
    } else if (helper == QLatin1String("flooding-host")) {
        // Counting, not writing what it handles: a write to the pipe of
        // a reader that has gone would end it.
        host.startWith(QStringLiteral("port:%1,host:127.0.0.1,services:DebugMessages")
                               .arg(host.reservePort()),
                       {QStringLiteral("--count-only")});
        if (!host.waitForLine("READY") || !host.run("flood 8"))
            return 1;
        // Its main thread stuck, the host does not see its input end.
        host.run("hold 600000", 0);
        report(host.processId());
    } else if (helper == QLatin1String("logcat")) {
        // Tries again and again to reach an application that never listens.
        // Into a file: a reader of its output that goes would end it anyway.
        logcat.setStandardOutputFile(QProcess::nullDevice());
        logcat.start(QStringLiteral(LOGCAT), {QStringLiteral("--wait"), QStringLiteral("600"),
                                              QString::number(nobodyListens.number())});
        if (!logcat.waitForStarted())
            return 1;
        report(logcat.processId());
    } else {
        return 2;
    }
    return app.exec();
}

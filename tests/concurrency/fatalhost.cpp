// SPDX-License-Identifier: BSD-3-Clause
// Logs one fatal message with the service enabled and reports, on standard
// output, the order in which the client and the previous handler got it;
// then Qt aborts the process, as it does after a fatal message.
#include "inprocessdebugging.h"

#include <private/qqmldebugservice_p.h>

#include <QtCore/qcoreapplication.h>

#include <unistd.h>

namespace {
void report(const QByteArray &line)
{
    // write() rather than stdio: nothing may stay buffered when Qt aborts.
    const QByteArray text = line + '\n';
    if (write(STDOUT_FILENO, text.constData(), size_t(text.size())) < 0)
        _exit(2);
}

void previousHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtFatalMsg)
        report("previous handler: " + text.toUtf8());
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QQmlDebugService *service = startInProcessDebugging();
    if (!service)
        return 1;
    QObject::connect(service, &QQmlDebugService::messageToClient, [](const QString &, const QByteArray &) {
        report("client");
    });
    qInstallMessageHandler(previousHandler);
    setServiceState(service, QQmlDebugService::Enabled);
    qFatal("fatal %d", 42);
    return 0;
}

// SPDX-License-Identifier: BSD-3-Clause
// Logs for a few seconds from QML, from C++ with categories and from two
// worker threads: something to watch with qtlogcat.
#include <QtCore/qcoreapplication.h>
#include <QtCore/qloggingcategory.h>
#include <QtCore/qthread.h>
#include <QtCore/qtimer.h>
#include <QtQml/qqmlcomponent.h>
#include <QtQml/qqmlengine.h>

#include <atomic>
#include <memory>

Q_LOGGING_CATEGORY(lcNetwork, "demo.network")
Q_LOGGING_CATEGORY(lcStorage, "demo.storage")

namespace {
std::atomic<bool> stopping{false};

void fetchLoop()
{
    for (int request = 1; !stopping; ++request) {
        qCDebug(lcNetwork).nospace() << "GET /api/items?page=" << request;
        if (request % 5 == 0)
            qCWarning(lcNetwork) << "request" << request << "retried after a timeout";
        QThread::msleep(900);
    }
}

void saveLoop()
{
    for (int batch = 1; !stopping; ++batch) {
        qCInfo(lcStorage) << "saved batch" << batch << "of" << batch * 12 << "records";
        if (batch == 4)
            qCCritical(lcStorage) << "disk almost full: 2% left";
        QThread::msleep(1300);
    }
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runMs = qEnvironmentVariableIsSet("LOGDEMO_SECONDS")
            ? qEnvironmentVariableIntValue("LOGDEMO_SECONDS") * 1000 : 6000;

    // The connector starts with the first engine; with "block" it waits
    // here for the client, so no message is missed.
    QQmlEngine engine;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/main.qml")));
    std::unique_ptr<QObject> root(component.create());
    if (!root) {
        qCritical() << component.errors();
        return 1;
    }

    qInfo() << "logdemo started; logging for" << runMs / 1000 << "seconds";
    std::unique_ptr<QThread> fetcher(QThread::create(fetchLoop));
    std::unique_ptr<QThread> saver(QThread::create(saveLoop));
    fetcher->start();
    saver->start();

    QTimer::singleShot(runMs, &app, [&] {
        stopping = true;
        fetcher->wait();
        saver->wait();
        qInfo() << "logdemo done";
        QCoreApplication::quit();
    });
    return app.exec();
}

// SPDX-License-Identifier: BSD-3-Clause
#include "inprocessdebugging.h"

#include <private/qqmldebugconnector_p.h>
#include <private/qqmldebugservice_p.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qcoreevent.h>
#include <QtCore/qpointer.h>
#include <QtCore/qthread.h>
#include <qmldebuggingenabler.h>

#include <deque>
#include <future>
#include <mutex>

namespace {
const QEvent::Type runEvent = QEvent::Type(QEvent::registerEventType());
// Outside the runner, made before any thread: ThreadSanitizer would take a
// lock in memory freshly allocated by another thread for a race.
std::mutex pendingMutex;
std::deque<std::function<void()>> pending;

// Lives in the connector's thread and runs there the work handed to it. The
// work, and the event that announces it, travel under a standard lock that
// ThreadSanitizer sees; Qt's event queue, which it cannot see, carries only
// the announcement.
class ConnectorThreadRunner : public QObject
{
public:
    void hand(std::function<void()> work)
    {
        // Made before the lock is released, so that it is seen as made.
        QEvent *event = new QEvent(runEvent);
        {
            std::lock_guard<std::mutex> locker(pendingMutex);
            pending.push_back(std::move(work));
        }
        QCoreApplication::postEvent(this, event);
    }

    bool event(QEvent *event) override
    {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> locker(pendingMutex);
            if (event->type() != runEvent)
                return QObject::event(event);
            work = std::move(pending.front());
            pending.pop_front();
        }
        work();
        return true;
    }
};

ConnectorThreadRunner *connectorThreadRunner()
{
    // One for the connector's life, which deletes it.
    static QPointer<ConnectorThreadRunner> runner;
    if (!runner) {
        QQmlDebugConnector *connector = QQmlDebugConnector::instance();
        runner = new ConnectorThreadRunner;
        runner->moveToThread(connector->thread());
        runner->setParent(connector);
    }
    return runner;
}
} // namespace

QQmlDebugService *startInProcessDebugging()
{
    QCoreApplication::addLibraryPath(QStringLiteral(PLUGIN_PATH));
    QCoreApplication::addLibraryPath(QStringLiteral(TEST_PLUGIN_PATH));
    static QmlDebuggingEnabler enabler(false);
    QQmlDebugConnector::setPluginKey(QStringLiteral("QInProcessConnector"));
    QQmlDebugConnector::setServices({QStringLiteral("DebugMessages")});
    QQmlDebugConnector *connector = QQmlDebugConnector::instance();
    return connector ? connector->service(QStringLiteral("DebugMessages")) : nullptr;
}

void setServiceState(QQmlDebugService *service, int state)
{
    const auto newState = QQmlDebugService::State(state);
    service->stateAboutToBeChanged(newState);
    service->setState(newState);
    service->stateChanged(newState);
}

void postToConnectorThread(std::function<void()> work)
{
    connectorThreadRunner()->hand(std::move(work));
}

void runOnConnectorThread(const std::function<void()> &work)
{
    if (QQmlDebugConnector::instance()->thread() == QThread::currentThread()) {
        work();
        return;
    }
    std::promise<void> done;
    postToConnectorThread([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

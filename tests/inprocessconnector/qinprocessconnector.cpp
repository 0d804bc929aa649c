// SPDX-License-Identifier: BSD-3-Clause
#include "qinprocessconnector.h"

#include <private/qqmldebugservice_p.h>

#include <QtCore/qcoreapplication.h>

QT_BEGIN_NAMESPACE

namespace {
// There is one connector in a process, as there is one of Qt's.
QInProcessConnector *withOwnThread = nullptr;
} // namespace

QInProcessConnector::QInProcessConnector()
{
    publish(Services());
    if (qEnvironmentVariableIsSet("QINPROCESSCONNECTOR_OWN_THREAD")) {
        ownThread = std::make_unique<EventLoopThread>();
        moveToThread(ownThread->qThread());
        // As Qt's server does: once the application is gone, Qt delivers no
        // event in any thread, and what is left to the thread's end would be
        // lost.
        withOwnThread = this;
        qAddPostRoutine(stopOwnThread);
    }
}

QInProcessConnector::~QInProcessConnector()
{
    if (withOwnThread == this) {
        qRemovePostRoutine(stopOwnThread);
        withOwnThread = nullptr;
    }
}

void QInProcessConnector::stopOwnThread()
{
    withOwnThread->ownThread->stop();
}

QQmlDebugService *QInProcessConnector::service(const QString &name) const
{
    return current.load(std::memory_order_acquire)->value(name);
}

bool QInProcessConnector::addService(const QString &name, QQmlDebugService *service)
{
    QMutexLocker locker(&changeMutex);
    Services next = *current.load();
    if (next.contains(name))
        return false;
    next.insert(name, service);
    publish(next);
    // Lets a test have a service enabled while it is being constructed, as
    // it is when a client asked for it before it was made.
    if (property("enableOnRegistration").toBool())
        service->setState(QQmlDebugService::Enabled);
    // By signature rather than by pointer, so that no slot object is shared
    // between the threads that emit.
    connect(service, SIGNAL(messageToClient(QString,QByteArray)),
            this, SLOT(discard(QString,QByteArray)), Qt::DirectConnection);
    return true;
}

bool QInProcessConnector::removeService(const QString &name)
{
    QMutexLocker locker(&changeMutex);
    Services next = *current.load();
    if (next.remove(name) == 0)
        return false;
    publish(next);
    return true;
}

void QInProcessConnector::publish(const Services &next)
{
    // A deep copy: the published table is never written again, so readers
    // share nothing that changes.
    auto table = std::make_unique<Services>(next);
    table->detach();
    current.store(table.get(), std::memory_order_release);
    published.push_back(std::move(table));
}

QT_END_NAMESPACE

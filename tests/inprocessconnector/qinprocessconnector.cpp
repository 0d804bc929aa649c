// SPDX-License-Identifier: BSD-3-Clause
#include "qinprocessconnector.h"

#include <private/qqmldebugservice_p.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

QT_BEGIN_NAMESPACE

QInProcessConnector::QInProcessConnector()
{
    publish(Services());
    if (qEnvironmentVariableIsSet("QINPROCESSCONNECTOR_OWN_THREAD")) {
#if defined(__SANITIZE_THREAD__)
        // QThread::wait() is Qt's own, out of ThreadSanitizer's sight: this
        // tells it that what the thread did comes before its joining.
        connect(&ownThread, &QThread::finished, &ownThread,
                [this] { __tsan_release(&ownThread); }, Qt::DirectConnection);
#endif
        ownThread.start();
        moveToThread(&ownThread);
    }
}

QInProcessConnector::~QInProcessConnector()
{
    ownThread.quit();
    ownThread.wait();
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&ownThread);
#endif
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

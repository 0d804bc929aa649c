// SPDX-License-Identifier: BSD-3-Clause
#include "qinprocessconnector.h"

#include <private/qqmldebugservice_p.h>

QT_BEGIN_NAMESPACE

QQmlDebugService *QInProcessConnector::service(const QString &name) const
{
    std::shared_lock<std::shared_mutex> locker(servicesLock);
    return services.value(name);
}

bool QInProcessConnector::addService(const QString &name, QQmlDebugService *service)
{
    std::unique_lock<std::shared_mutex> locker(servicesLock);
    if (services.contains(name))
        return false;
    services.insert(name, service);
    // By signature rather than by pointer, so that no slot object is shared
    // between the threads that emit.
    connect(service, SIGNAL(messageToClient(QString,QByteArray)),
            this, SLOT(discard(QString,QByteArray)), Qt::DirectConnection);
    return true;
}

bool QInProcessConnector::removeService(const QString &name)
{
    std::unique_lock<std::shared_mutex> locker(servicesLock);
    return services.remove(name) > 0;
}

QT_END_NAMESPACE

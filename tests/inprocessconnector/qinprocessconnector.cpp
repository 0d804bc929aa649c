// SPDX-License-Identifier: BSD-3-Clause
#include "qinprocessconnector.h"

#include <private/qqmldebugservice_p.h>

QT_BEGIN_NAMESPACE

QQmlDebugService *QInProcessConnector::service(const QString &name) const
{
    QReadLocker locker(&servicesLock);
    return services.value(name);
}

bool QInProcessConnector::addService(const QString &name, QQmlDebugService *service)
{
    QWriteLocker locker(&servicesLock);
    if (services.contains(name))
        return false;
    services.insert(name, service);
    connect(service, &QQmlDebugService::messageToClient, this, &QInProcessConnector::discard,
            Qt::DirectConnection);
    return true;
}

bool QInProcessConnector::removeService(const QString &name)
{
    QWriteLocker locker(&servicesLock);
    return services.remove(name) > 0;
}

QT_END_NAMESPACE

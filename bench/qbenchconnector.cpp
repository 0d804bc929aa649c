// SPDX-License-Identifier: BSD-3-Clause
#include "qbenchconnector.h"

#include <private/qqmldebugservice_p.h>

QT_BEGIN_NAMESPACE

QQmlDebugService *QBenchConnector::service(const QString &name) const
{
    return services.value(name);
}

bool QBenchConnector::addService(const QString &name, QQmlDebugService *service)
{
    // A taken name keeps its first service, and the refused one is never connected.
    if (services.contains(name))
        return false;
    services.insert(name, service);
    // Direct, so discard() runs within the sender's emit and no event is queued per message.
    connect(service, &QQmlDebugService::messageToClient, this, &QBenchConnector::discard,
            Qt::DirectConnection);
    return true;
}

bool QBenchConnector::removeService(const QString &name)
{
    return services.remove(name) > 0;
}

QT_END_NAMESPACE

// SPDX-License-Identifier: BSD-3-Clause
#include "qbenchconnectorfactory.h"
#include "qbenchconnector.h"

QT_BEGIN_NAMESPACE

QQmlDebugConnector *QBenchConnectorFactory::create(const QString &key)
{
    // The key must match exactly, case included; any other gives null and creates nothing.
    return key == QLatin1String("QBenchConnector") ? new QBenchConnector : nullptr;
}

QT_END_NAMESPACE

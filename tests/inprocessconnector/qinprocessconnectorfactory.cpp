// SPDX-License-Identifier: BSD-3-Clause
#include "qinprocessconnectorfactory.h"
#include "qinprocessconnector.h"

// Creates a new connector for the one key it knows and returns null for any other.
QT_BEGIN_NAMESPACE

QQmlDebugConnector *QInProcessConnectorFactory::create(const QString &key)
{
    return key == QLatin1String("QInProcessConnector") ? new QInProcessConnector : nullptr;
}

QT_END_NAMESPACE

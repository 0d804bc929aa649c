// SPDX-License-Identifier: BSD-3-Clause
#ifndef QBENCHCONNECTORFACTORY_H
#define QBENCHCONNECTORFACTORY_H

#include <private/qqmldebugconnector_p.h>

QT_BEGIN_NAMESPACE

class QBenchConnectorFactory : public QQmlDebugConnectorFactory
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlDebugConnectorFactory_iid FILE "qbenchconnector.json")
public:
    // Makes a new connector on each call with the key its definition accepts; the result is null
    // for others, so check it.
    QQmlDebugConnector *create(const QString &key) override;
};

QT_END_NAMESPACE

#endif // QBENCHCONNECTORFACTORY_H

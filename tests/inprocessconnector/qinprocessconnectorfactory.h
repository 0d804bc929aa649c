// SPDX-License-Identifier: BSD-3-Clause
#ifndef QINPROCESSCONNECTORFACTORY_H
#define QINPROCESSCONNECTORFACTORY_H

#include <private/qqmldebugconnector_p.h>

// Declares the plugin class through which the in-process connector is created by key;
// qinprocessconnector.json supplies the plugin's metadata.
QT_BEGIN_NAMESPACE

class QInProcessConnectorFactory : public QQmlDebugConnectorFactory
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlDebugConnectorFactory_iid FILE "qinprocessconnector.json")
public:
    QQmlDebugConnector *create(const QString &key) override;
};

QT_END_NAMESPACE

#endif // QINPROCESSCONNECTORFACTORY_H

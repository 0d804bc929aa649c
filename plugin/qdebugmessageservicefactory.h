// SPDX-License-Identifier: BSD-3-Clause
#ifndef QDEBUGMESSAGESERVICEFACTORY_H
#define QDEBUGMESSAGESERVICEFACTORY_H

#include <private/qqmldebugservicefactory_p.h>

// The plugin's entry point: Qt finds it through the metadata declared here and asks it for a
// service by key; unknown keys yield null.
QT_BEGIN_NAMESPACE

class QDebugMessageServiceFactory : public QQmlDebugServiceFactory
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlDebugServiceFactory_iid FILE "qdebugmessageservice.json")
public:
    QQmlDebugService *create(const QString &key) override;
};

QT_END_NAMESPACE

#endif // QDEBUGMESSAGESERVICEFACTORY_H

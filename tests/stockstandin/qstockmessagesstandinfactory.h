// SPDX-License-Identifier: BSD-3-Clause
#ifndef QSTOCKMESSAGESSTANDINFACTORY_H
#define QSTOCKMESSAGESSTANDINFACTORY_H

#include <private/qqmldebugservicefactory_p.h>

QT_BEGIN_NAMESPACE

class QStockMessagesStandInFactory : public QQmlDebugServiceFactory
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlDebugServiceFactory_iid FILE "qstockmessagesstandin.json")
public:
    // Null for a key other than the service's.
    QQmlDebugService *create(const QString &key) override;
};

QT_END_NAMESPACE

#endif // QSTOCKMESSAGESSTANDINFACTORY_H

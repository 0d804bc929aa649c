// SPDX-License-Identifier: BSD-3-Clause
#include "qstockmessagesstandinfactory.h"
#include "qstockmessagesstandin.h"

QT_BEGIN_NAMESPACE

QQmlDebugService *QStockMessagesStandInFactory::create(const QString &key)
{
    // The key is inherited from QDebugMessageService, the interface being stood in for.
    if (key == QStockMessagesStandIn::s_key)
        return new QStockMessagesStandIn(this);
    return nullptr;
}

QT_END_NAMESPACE

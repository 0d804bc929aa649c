// SPDX-License-Identifier: BSD-3-Clause
#include "qdebugmessageservicefactory.h"
#include "qdebugmessageserviceimpl.h"

// Creates the message service when asked for its key, with the factory as parent, and null
// otherwise.
QT_BEGIN_NAMESPACE

QQmlDebugService *QDebugMessageServiceFactory::create(const QString &key)
{
    if (key == QDebugMessageServiceImpl::s_key)
        return new QDebugMessageServiceImpl(this);
    return nullptr;
}

QT_END_NAMESPACE

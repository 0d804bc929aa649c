// SPDX-License-Identifier: BSD-3-Clause
#include "forwardingmessagehandler.h"
#include "qdebugmessageserviceimpl.h"

#include <private/qqmldebugconnector_p.h>

#include <atomic>

QT_BEGIN_NAMESPACE

namespace {
// Outlives every service, so that a message arriving after the connector or
// the service is gone (a handler installed over ours may still chain to us)
// still reaches the handler that was in force before ours.
std::atomic<QtMessageHandler> displacedHandler{nullptr};
}

void rememberDisplacedHandler(QtMessageHandler handler)
{
    if (handler != forwardingMessageHandler)
        displacedHandler.store(handler, std::memory_order_release);
}

void forwardingMessageHandler(QtMsgType type, const QMessageLogContext &context,
                              const QString &text)
{
    if (auto *service = QQmlDebugConnector::service<QDebugMessageServiceImpl>()) {
        service->forwardMessage(type, context, text);
        return;
    }
    if (QtMessageHandler handler = displacedHandler.load(std::memory_order_acquire))
        handler(type, context, text);
}

QT_END_NAMESPACE

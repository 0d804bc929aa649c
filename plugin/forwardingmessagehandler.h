// SPDX-License-Identifier: BSD-3-Clause
#ifndef FORWARDINGMESSAGEHANDLER_H
#define FORWARDINGMESSAGEHANDLER_H

#include "qmessagepacketwriter.h"

#include <QtCore/qlogging.h>

QT_BEGIN_NAMESPACE

class QQmlDebugService;

// The process-wide handler while the service is enabled: hands each message
// to the service registered with the debug connector.
void forwardingMessageHandler(QtMsgType type, const QMessageLogContext &context,
                              const QString &text);

// Keeps the handler that an enabling displaced, for messages that reach
// forwardingMessageHandler when no service can take them, and gives the
// handler that ours stands in front of from now on. That is the displaced
// one, unless it is ours: a party that had installed its handler over ours
// put ours back as it went, and ours still stands in front of the handler
// that it displaced before.
QtMessageHandler rememberDisplacedHandler(QtMessageHandler handler);

// The handler uses a service from the start of its constructor's body until
// the start of its destructor, which waits for the calls that found it.
void serviceReady(const QQmlDebugService *service);
void retireService(const QQmlDebugService *service);

// The calling thread, as a packet carries it.
QMessagePacketWriter::Thread loggingThread();

// Registered with atexit(): an application that calls exit() skips
// QCoreApplication's shutdown, while the connector's thread still runs.
void handOverAtExit();

QT_END_NAMESPACE

#endif // FORWARDINGMESSAGEHANDLER_H

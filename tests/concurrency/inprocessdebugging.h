// SPDX-License-Identifier: BSD-3-Clause
#ifndef INPROCESSDEBUGGING_H
#define INPROCESSDEBUGGING_H

#include <QtCore/qglobal.h>

#include <functional>

QT_BEGIN_NAMESPACE
class QQmlDebugService;
QT_END_NAMESPACE

// Loads the built plugin through the in-process connector, as Qt's own
// connector would load it in an application, and gives the DebugMessages
// service it made; null if it could not. Needs a QCoreApplication.
QQmlDebugService *startInProcessDebugging();

// Puts the service into a state the way the connector does.
void setServiceState(QQmlDebugService *service, int state);

// Runs work on the connector's thread after whatever was posted to it
// before, in a way ThreadSanitizer sees: posting returns at once, running
// waits until the work is done (and on the connector's thread runs it there
// and then).
void postToConnectorThread(std::function<void()> work);
void runOnConnectorThread(const std::function<void()> &work);

#endif // INPROCESSDEBUGGING_H

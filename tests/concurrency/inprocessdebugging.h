// SPDX-License-Identifier: BSD-3-Clause
#ifndef INPROCESSDEBUGGING_H
#define INPROCESSDEBUGGING_H

#include <QtCore/qglobal.h>

QT_BEGIN_NAMESPACE
class QQmlDebugService;
QT_END_NAMESPACE

// Loads the built plugin through the in-process connector, as Qt's own
// connector would load it in an application, and gives the DebugMessages
// service it made; null if it could not. Needs a QCoreApplication.
QQmlDebugService *startInProcessDebugging();

// Puts the service into a state the way the connector does.
void setServiceState(QQmlDebugService *service, int state);

#endif // INPROCESSDEBUGGING_H

// SPDX-License-Identifier: BSD-3-Clause
#include "inprocessdebugging.h"

#include <private/qqmldebugconnector_p.h>
#include <private/qqmldebugservice_p.h>

#include <QtCore/qcoreapplication.h>
#include <qmldebuggingenabler.h>

QQmlDebugService *startInProcessDebugging()
{
    QCoreApplication::addLibraryPath(QStringLiteral(PLUGIN_PATH));
    QCoreApplication::addLibraryPath(QStringLiteral(TEST_PLUGIN_PATH));
    static QmlDebuggingEnabler enabler(false);
    QQmlDebugConnector::setPluginKey(QStringLiteral("QInProcessConnector"));
    QQmlDebugConnector::setServices({QStringLiteral("DebugMessages")});
    QQmlDebugConnector *connector = QQmlDebugConnector::instance();
    return connector ? connector->service(QStringLiteral("DebugMessages")) : nullptr;
}

void setServiceState(QQmlDebugService *service, int state)
{
    const auto newState = QQmlDebugService::State(state);
    service->stateAboutToBeChanged(newState);
    service->setState(newState);
    service->stateChanged(newState);
}

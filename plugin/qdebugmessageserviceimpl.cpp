// SPDX-License-Identifier: BSD-3-Clause
#include "qdebugmessageserviceimpl.h"
#include "forwardingmessagehandler.h"

#include <qstreampacket.h>

#include <private/qqmldebugconnector_p.h>

QT_BEGIN_NAMESPACE

QDebugMessageServiceImpl::QDebugMessageServiceImpl(QObject *parent)
    : QDebugMessageService(2.0f, parent)
{
    QMutexLocker locker(&stateMutex);
    elapsedTimer.start();
    if (state() == Enabled)
        installForwardingHandler();
}

QDebugMessageServiceImpl::~QDebugMessageServiceImpl()
{
    // Left installed, our handler would hand later messages to whatever the
    // connector still holds under our key while we are being destroyed.
    QMutexLocker locker(&stateMutex);
    if (lastState == Enabled)
        restorePreviousHandler();
}

void QDebugMessageServiceImpl::stateChanged(State newState)
{
    QMutexLocker locker(&stateMutex);
    if (newState == Enabled && lastState != Enabled)
        installForwardingHandler();
    else if (newState != Enabled && lastState == Enabled)
        restorePreviousHandler();
    lastState = newState;
}

void QDebugMessageServiceImpl::synchronizeTime(const QElapsedTimer &otherTimer)
{
    QMutexLocker locker(&stateMutex);
    elapsedTimer = otherTimer;
}

void QDebugMessageServiceImpl::installForwardingHandler()
{
    previousHandler = qInstallMessageHandler(forwardingMessageHandler);
    rememberDisplacedHandler(previousHandler);
    lastState = Enabled;
}

void QDebugMessageServiceImpl::restorePreviousHandler()
{
    const QtMessageHandler current = qInstallMessageHandler(previousHandler);
    // Another party installed its handler over ours meanwhile: it stays.
    if (current != forwardingMessageHandler)
        qInstallMessageHandler(current);
}

void QDebugMessageServiceImpl::forwardMessage(QtMsgType type, const QMessageLogContext &context,
                                              const QString &text)
{
    QtMessageHandler chained;
    qint64 timestamp;
    {
        // Only the two reads: whatever runs under the lock must not log, and
        // a slow previous handler must not hold up a state change.
        QMutexLocker locker(&stateMutex);
        chained = previousHandler;
        timestamp = elapsedTimer.nsecsElapsed();
    }

    QStreamPacket packet(QQmlDebugConnector::dataStreamVersion());
    packet << QByteArrayLiteral("MESSAGE") << qint32(type) << text.toUtf8()
           << QByteArray(context.file) << qint32(context.line)
           << QByteArray(context.function) << QByteArray(context.category)
           << timestamp;
    emit messageToClient(name(), packet.data());

    if (chained)
        chained(type, context, text);
}

QT_END_NAMESPACE

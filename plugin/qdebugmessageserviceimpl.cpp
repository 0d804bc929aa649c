// SPDX-License-Identifier: BSD-3-Clause
#include "qdebugmessageserviceimpl.h"
#include "forwardingmessagehandler.h"

#include <qstreampacket.h>

#include <private/qqmldebugconnector_p.h>

QT_BEGIN_NAMESPACE

namespace {
// Writes a context string exactly as a QByteArray made from it would be
// written, without making one: even QByteArray::fromRawData allocates.
void writeContextString(QDataStream &stream, const char *string)
{
    if (string)
        stream.writeBytes(string, uint(qstrlen(string)));
    else
        stream << QByteArray();
}

int encodedSize(const char *string)
{
    return 4 + (string ? int(qstrlen(string)) : 0);
}
} // namespace

QDebugMessageServiceImpl::QDebugMessageServiceImpl(QObject *parent)
    : QDebugMessageService(2.0f, parent)
{
    // Emitted once the base class has taken us off the connector.
    connect(this, &QObject::destroyed, [] { forgetRetiredService(); });

    QMutexLocker locker(&stateMutex);
    elapsedTimer.start();
    if (state() == Enabled)
        installForwardingHandler();
}

QDebugMessageServiceImpl::~QDebugMessageServiceImpl()
{
    // The connector still hands us out until our base class is destroyed;
    // from here on the handler passes us over.
    retireService(this);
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
    if (const QtMessageHandler chained = sendPacket(type, context, text))
        chained(type, context, text);
}

QtMessageHandler QDebugMessageServiceImpl::sendPacket(QtMsgType type,
                                                      const QMessageLogContext &context,
                                                      const QString &text)
{
    QtMessageHandler chained;
    QElapsedTimer timeBase;
    {
        // Only two copies: whatever runs under the lock must not log, and
        // every logging thread passes through it. The clock is read outside,
        // on the time base copied here, so the timestamp is still measured
        // wholly on one time base.
        QMutexLocker locker(&stateMutex);
        chained = previousHandler;
        timeBase = elapsedTimer;
    }
    const qint64 timestamp = timeBase.nsecsElapsed();

    const QByteArray utf8 = text.toUtf8();
    static const QByteArray tag = QByteArrayLiteral("MESSAGE");

    QStreamPacket packet(QQmlDebugConnector::dataStreamVersion());
    // Sized exactly, so the buffer is allocated once.
    packet.reserve(4 + tag.size() + 4 + 4 + utf8.size() + encodedSize(context.file) + 4
                   + encodedSize(context.function) + encodedSize(context.category) + 8);
    packet << tag << qint32(type) << utf8;
    writeContextString(packet, context.file);
    packet << qint32(context.line);
    writeContextString(packet, context.function);
    writeContextString(packet, context.category);
    packet << timestamp;
    emit messageToClient(name(), packet.data());
    return chained;
}

QT_END_NAMESPACE

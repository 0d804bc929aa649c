// SPDX-License-Identifier: BSD-3-Clause
#ifndef QDEBUGMESSAGESERVICEIMPL_H
#define QDEBUGMESSAGESERVICEIMPL_H

#include <private/qqmldebugserviceinterfaces_p.h>

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qlogging.h>
#include <QtCore/qmutex.h>

QT_BEGIN_NAMESPACE

class QDebugMessageServiceImpl : public QDebugMessageService
{
    Q_OBJECT
public:
    explicit QDebugMessageServiceImpl(QObject *parent = nullptr);
    ~QDebugMessageServiceImpl() override;

    void forwardMessage(QtMsgType type, const QMessageLogContext &context, const QString &text);
    void stateChanged(State newState) override;
    void synchronizeTime(const QElapsedTimer &otherTimer) override;

private:
    friend void forwardingMessageHandler(QtMsgType, const QMessageLogContext &, const QString &);
    // Builds and hands over the packet; gives the handler to chain to.
    QtMessageHandler sendPacket(QtMsgType type, const QMessageLogContext &context,
                                const QString &text);

    // Both expect stateMutex to be held.
    void installForwardingHandler();
    void restorePreviousHandler();

    QtMessageHandler previousHandler = nullptr;
    State lastState = NotConnected;
    QMutex stateMutex;
    QElapsedTimer elapsedTimer;
};

QT_END_NAMESPACE

#endif // QDEBUGMESSAGESERVICEIMPL_H

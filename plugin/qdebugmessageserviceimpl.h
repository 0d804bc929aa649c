// SPDX-License-Identifier: BSD-3-Clause
#ifndef QDEBUGMESSAGESERVICEIMPL_H
#define QDEBUGMESSAGESERVICEIMPL_H

#include "qforwardingsnapshot.h"
#include "qmessagepacketwriter.h"

#include <private/qqmldebugserviceinterfaces_p.h>

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qlogging.h>
#include <QtCore/qmutex.h>
#include <QtCore/qscopedpointer.h>

#include <atomic>

QT_BEGIN_NAMESPACE

class QClientPresence;
class QClientRequestQueue;
struct QClientRequest;
class QPacketHandOver;

class QDebugMessageServiceImpl : public QDebugMessageService
{
    Q_OBJECT
public:
    explicit QDebugMessageServiceImpl(QObject *parent = nullptr);
    ~QDebugMessageServiceImpl() override;

    void forwardMessage(QtMsgType type, const QMessageLogContext &context, const QString &text);
    // A fatal call can return: its caller may be code that calls the
    // installed handler itself, or a handler over ours that recovers. As
    // such a call ends, by returning or by unwinding, forwarding goes on.
    void fatalCallEnded();
    void stateChanged(State newState) override;
    void synchronizeTime(const QElapsedTimer &otherTimer) override;
    // The client's one request: logging rules; anything else is ignored.
    void messageReceived(const QByteArray &message) override;

    // How long a fatal message, quit() or the process's exit waits for the
    // connector's thread to send what is pending: long enough for a
    // connector that is merely busy, short enough that a stalled one does
    // not hang an application on its way out.
    static constexpr int handOverTimeoutMs = 1000;
    // A batch goes to the connector only while its connection has less than
    // this yet to send: a few of the connector's frames of at most 64 KiB,
    // enough to keep the connection busy between two reports of bytes
    // written, and a small part of what the queue holds.
    static constexpr qint64 backlogHighWaterMark = 256 * 1024;

private:
    friend void forwardingMessageHandler(QtMsgType, const QMessageLogContext &, const QString &);
    friend void handOverAtExit();
    // Builds and hands over the packet; gives the handler to chain to.
    QtMessageHandler sendPacket(QtMsgType type, const QMessageLogContext &context,
                                const QString &text, const QMessagePacketWriter::Thread &thread);
    void handOver(QtMsgType type, const QMessagePacketWriter &packet);
    void handOverBeforeExit();
    // False if a receiver deleted the service meanwhile.
    bool sendBatch(QList<QByteArray> packets, quint64 dropped, qint64 since);
    // One of the service's own messages, with the time of since, in
    // nanoseconds of the monotonic clock.
    QByteArray serviceMessage(QtMsgType type, const QString &text, qint64 since);
    // On the connector's thread.
    qint64 roomInConnection();
    // On the thread of the requests, in their order.
    void answer(const QClientRequest &request, const QByteArray &inForce);
    qint64 elapsedNanoseconds();

    // All three expect stateMutex to be held.
    void installForwardingHandler();
    void restorePreviousHandler();
    void publishForwarding();

    QtMessageHandler previousHandler = nullptr;
    State lastState = NotConnected;
    bool handlerInstalled = false;
    // lastState == Enabled, for the logging threads: only then may one wait
    // for room in the queue.
    std::atomic<bool> enabled{false};
    QMutex stateMutex;
    QElapsedTimer elapsedTimer;
    // previousHandler and elapsedTimer as messages read them: changed only
    // under stateMutex, read without it.
    QForwardingSnapshot forwarding;
    // Only with a connector that sends from a thread of its own; set at
    // construction and never changed.
    QScopedPointer<QPacketHandOver> packetHandOver;
    // With packetHandOver; lives in the connector's thread.
    QClientPresence *presence = nullptr;
    // Lives where the requests come.
    QClientRequestQueue *requests = nullptr;
    // Whether messages are kept while no client reads; set at construction.
    bool keepsHistory = false;
    // Whether the connection had anything yet to send after the last batch.
    std::atomic<bool> connectionBehind{false};
};

QT_END_NAMESPACE

#endif // QDEBUGMESSAGESERVICEIMPL_H

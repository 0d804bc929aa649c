// SPDX-License-Identifier: BSD-3-Clause
#include "qdebugmessageserviceimpl.h"
#include "forwardingmessagehandler.h"
#include "mutexlocker.h"
#include "qpackethandover.h"

#include <qstreampacket.h>

#include <private/qqmldebugconnector_p.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qthread.h>

#include <cstdlib>
#include <memory>

QT_BEGIN_NAMESPACE

namespace {
// A context string, measured once: its size goes into the packet's
// capacity and into the packet itself.
struct ContextString
{
    explicit ContextString(const char *string)
        : data(string), size(string ? uint(qstrlen(string)) : 0u)
    {
    }
    int encodedSize() const { return 4 + int(size); }

    const char *data;
    uint size;
};

constexpr int largestKeptPacket = 64 * 1024;
constexpr int largestFrame = 64 * 1024;

// Writes the string exactly as a QByteArray made from it would be written,
// without making one: even QByteArray::fromRawData allocates.
QDataStream &operator<<(QDataStream &stream, const ContextString &string)
{
    if (string.data)
        return stream.writeBytes(string.data, string.size);
    return stream << QByteArray();
}

QByteArray encodeMessage(QtMsgType type, const QMessageLogContext &context, const QString &text,
                         qint64 timestamp)
{
    // One packet per thread, reused: a new one would cost a QBuffer, a
    // QObject, for every message. Nothing on this path logs through us
    // while it is being written (the handler does not re-enter), and the
    // bytes leave it as a copy of their own.
    thread_local std::unique_ptr<QStreamPacket> packet;
    const int version = QQmlDebugConnector::dataStreamVersion();
    if (!packet)
        packet.reset(new QStreamPacket(version));
    packet->clear();
    packet->setVersion(version);

    const QByteArray utf8 = text.toUtf8();
    static const QByteArray tag = QByteArrayLiteral("MESSAGE");
    const ContextString file(context.file);
    const ContextString function(context.function);
    const ContextString category(context.category);
    packet->reserve(4 + tag.size() + 4 + 4 + utf8.size() + file.encodedSize() + 4
                    + function.encodedSize() + category.encodedSize() + 8);
    *packet << tag << qint32(type) << utf8 << file << qint32(context.line) << function
            << category << timestamp;

    const QByteArray &bytes = packet->data();
    const QByteArray result(bytes.constData(), bytes.size());
    // One long message must not keep its size in every thread for good.
    if (bytes.capacity() > largestKeptPacket)
        packet.reset();
    return result;
}

// A connector that receives our signals on a thread of its own, which we
// then hand packets over to in batches; a connector in the application's
// main thread (or without one) receives them where they are emitted.
QObject *threadedConnector()
{
    QQmlDebugConnector *connector = QQmlDebugConnector::instance();
    const QCoreApplication *application = QCoreApplication::instance();
    if (!connector || !application || connector->thread() == application->thread())
        return nullptr;
    return connector;
}

qint64 handOverCapacity()
{
    // Tests make the queue small to see it overflow.
    bool set = false;
    const int capacity = qEnvironmentVariableIntValue("DEBUGMESSAGES_TEST_QUEUE_CAPACITY", &set);
    return set && capacity > 0 ? capacity : QPacketHandOver::defaultCapacity;
}
} // namespace

QDebugMessageServiceImpl::QDebugMessageServiceImpl(QObject *parent)
    : QDebugMessageService(2.0f, parent)
{
    handOverConnector = threadedConnector();
    if (handOverConnector) {
        QPacketHandOver::Pacing pacing;
        pacing.room = [this] { return roomInConnection(); };
        pacing.device = [this] { return connectionBacklog.device(); };
        pacing.drain = [this](const QDeadlineTimer &deadline) {
            connectionBacklog.waitUntilWritten(deadline);
        };
        packetHandOver.reset(new QPacketHandOver(
                handOverConnector,
                [this](const QList<QByteArray> &packets, quint64 dropped) {
                    sendBatch(packets, dropped);
                    connectionBehind = connectionBacklog.bytes() > 0;
                },
                handOverCapacity(), std::move(pacing)));
    }
    // Registered after the connector was made, so it runs before the
    // connector's statics are destroyed.
    static const bool exitHookRegistered = std::atexit(handOverAtExit) == 0;
    Q_UNUSED(exitHookRegistered)

    MutexLocker locker(&stateMutex);
    elapsedTimer.start();
    // Everything a call reads is in place now; one that finds us before
    // this section ends waits for it on stateMutex.
    serviceReady(this);
    if (state() == Enabled)
        installForwardingHandler();
}

QDebugMessageServiceImpl::~QDebugMessageServiceImpl()
{
    // The connector still hands us out until our base class is destroyed;
    // from here on the handler passes us over.
    retireService(this);
    // Waits for a batch in flight to be sent.
    packetHandOver.reset();
    MutexLocker locker(&stateMutex);
    if (lastState == Enabled)
        restorePreviousHandler();
}

void QDebugMessageServiceImpl::stateChanged(State newState)
{
    bool leftEnabled;
    bool becameEnabled;
    {
        MutexLocker locker(&stateMutex);
        leftEnabled = newState != Enabled && lastState == Enabled;
        becameEnabled = newState == Enabled && lastState != Enabled;
        if (becameEnabled) {
            ++enabledCount;
            installForwardingHandler();
        } else if (leftEnabled) {
            restorePreviousHandler();
        }
        lastState = newState;
    }
    // A round may be waiting for a device that has gone.
    if (becameEnabled && packetHandOver)
        packetHandOver->resume();
    // What is pending goes to the connector, which drops it when the client
    // has gone and sends it when the application shuts down under a client.
    if (leftEnabled && packetHandOver) {
        if (packetHandOver->isHandOverThread())
            packetHandOver->handOverPending();
        else
            packetHandOver->discardPending();
    }
}

void QDebugMessageServiceImpl::synchronizeTime(const QElapsedTimer &otherTimer)
{
    MutexLocker locker(&stateMutex);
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
        MutexLocker locker(&stateMutex);
        chained = previousHandler;
        timeBase = elapsedTimer;
    }
    handOver(type, encodeMessage(type, context, text, timeBase.nsecsElapsed()));
    return chained;
}

void QDebugMessageServiceImpl::handOver(QtMsgType type, const QByteArray &packet)
{
    if (!packetHandOver) {
        emit messageToClient(name(), packet);
    } else if (type == QtFatalMsg) {
        // The previous handler aborts the process: the message must have
        // left it by then, whatever the queue holds.
        packetHandOver->enqueue(packet, QPacketHandOver::Unbounded);
        packetHandOver->waitUntilHandedOver(handOverTimeoutMs);
    } else if (packetHandOver->isHandOverThread()) {
        // What other threads queued was logged before this, and goes first,
        // as far as the connection has room; this message then goes at
        // once, or waits behind what could not.
        packetHandOver->handOverPending(QPacketHandOver::Paced);
        if (packetHandOver->hasPending())
            packetHandOver->enqueue(packet);
        else
            emit messageToClient(name(), packet);
    } else {
        packetHandOver->enqueue(packet);
    }
}

void QDebugMessageServiceImpl::handOverBeforeExit()
{
    // What the connection has yet to send dies with the process as well.
    if (packetHandOver && (packetHandOver->hasPending() || connectionBehind))
        packetHandOver->waitUntilHandedOver(handOverTimeoutMs);
}

void QDebugMessageServiceImpl::sendBatch(QList<QByteArray> packets, quint64 dropped)
{
    if (dropped > 0) {
        // An ordinary message, so that every client shows it. Ahead of the
        // batch: a fatal message that ends it must stay the last one.
        static const QMessageLogContext context(nullptr, 0, nullptr, "debugmessages");
        const QString text = QStringLiteral("DebugMessages: %1 messages were dropped: the client "
                                            "did not read them as fast as they were logged")
                                     .arg(dropped);
        packets.prepend(encodeMessage(QtWarningMsg, context, text, elapsedNanoseconds()));
    }
    // The connector writes each emission as one frame, built in one buffer:
    // frames of a bounded size keep that buffer off mmap(), whose release
    // would stall every thread of the application with a TLB shootdown.
    int first = 0;
    while (first < packets.size()) {
        int end = first;
        int bytes = 0;
        while (end < packets.size() && (end == first || bytes + packets.at(end).size() <= largestFrame))
            bytes += packets.at(end++).size();
        emit messagesToClient(name(), first == 0 && end == packets.size() ? packets
                                                                          : packets.mid(first, end - first));
        first = end;
    }
}

qint64 QDebugMessageServiceImpl::roomInConnection()
{
    // A client that has gone may leave the service enabled for the next,
    // which comes on a new device.
    const int enabled = enabledCount;
    const QIODevice *known = connectionBacklog.device();
    if (enabled != backlogFoundFor || !known || !known->isOpen()) {
        backlogFoundFor = enabled;
        connectionBacklog.find(handOverConnector);
    }
    const qint64 backlog = connectionBacklog.bytes();
    // Without a device we know of, batches go as they come.
    if (backlog < 0)
        return -1;
    return qMax<qint64>(0, backlogHighWaterMark - backlog);
}

qint64 QDebugMessageServiceImpl::elapsedNanoseconds()
{
    QElapsedTimer timeBase;
    {
        MutexLocker locker(&stateMutex);
        timeBase = elapsedTimer;
    }
    return timeBase.nsecsElapsed();
}

QT_END_NAMESPACE

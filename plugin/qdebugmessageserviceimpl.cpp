// SPDX-License-Identifier: BSD-3-Clause
#include "qdebugmessageserviceimpl.h"
#include "forwardingmessagehandler.h"
#include "historysize.h"
#include "mutexlocker.h"
#include "qclientloggingrules.h"
#include "qclientpresence.h"
#include "qclientrequest.h"
#include "qclientrequestqueue.h"
#include "qrequestwithhello.h"
#include "qmessagepacketwriter.h"
#include "qoverflowpolicy.h"
#include "qpackethandover.h"

#include <private/qqmldebugconnector_p.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qdatastream.h>
#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qpointer.h>
#include <QtCore/qscopeguard.h>
#include <QtCore/qthread.h>

#include <cstdlib>


QT_BEGIN_NAMESPACE

namespace {
constexpr int largestFrame = 64 * 1024;

// Whether the client asked for each message's thread. Process-wide, as the
// client's rules are, so that the presence can end it when the client goes
// without reaching into a service that may be going itself.
std::atomic<bool> threadOfEachMessage{false};

void endClientRequest()
{
    QClientLoggingRules::clear();
    threadOfEachMessage = false;
}

// On the connector's thread: what the client asked for, in force.
void putInForce(const QClientRequest &request)
{
    threadOfEachMessage = request.extras & QClientRequest::ThreadOfEachMessage;
    QClientLoggingRules::apply(QLoggingRuleSet(request.rules));
}

// On the connector's thread, as a client comes: what it asked for with its
// hello is in force before the first message that it is sent. The request
// is answered, and put in force again, once Qt's server hands it to us.
void takeRequestWithHello()
{
    const int streamVersion = QQmlDebugConnector::dataStreamVersion();
    const QClientRequest request = QClientRequest::parse(
            QRequestWithHello::find(QQmlDebugConnector::instance(),
                                    QDebugMessageServiceImpl::s_key, streamVersion),
            streamVersion);
    if (request.outcome == QClientRequest::Accepted)
        putInForce(request);
}

// Fatal calls on this thread whose message holds the queue as its last
// packet: each releases it as it ends.
thread_local int lastsHeldByThisThread = 0;

// The service's own messages (drop notices, answers to a request) are
// ordinary ones of this category, so that every client shows them.
const QMessageLogContext serviceContext(nullptr, 0, nullptr, "debugmessages");

// Reads the strings, and the thread, again when written: they must outlive it.
QMessagePacketWriter messagePacket(QtMsgType type, const QMessageLogContext &context,
                                   const QString &text, qint64 timestamp,
                                   const QMessagePacketWriter::Thread *thread = nullptr)
{
    return QMessagePacketWriter(QQmlDebugConnector::dataStreamVersion(), type, context, text,
                                timestamp, thread);
}

// The packet as the client there now asked for it.
QByteArray packetForClient(const QMessagePacketWriter &packet)
{
    QByteArray bytes = packet.toByteArray();
    if (packet.hasThread() && !threadOfEachMessage.load())
        bytes.chop(QMessagePacketWriter::threadFieldsSize);
    return bytes;
}

QByteArray processPacket()
{
    QByteArray packet;
    QDataStream stream(&packet, QIODevice::WriteOnly);
    stream.setVersion(QQmlDebugConnector::dataStreamVersion());
    stream << QByteArray("PROCESS") << qint64(QCoreApplication::applicationPid())
           << QCoreApplication::applicationName().toUtf8();
    return packet;
}

// A connector that receives our signals on a thread of its own, which we
// then hand packets over to in batches; a connector in the application's
// main thread (or without one) receives them where they are emitted.
QQmlDebugConnector *threadedConnector()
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
    : QDebugMessageService(2.0f, parent),
      requests(new QClientRequestQueue(
              [this](const QClientRequest &request, const QByteArray &inForce) {
                  answer(request, inForce);
              }))
{
    if (QQmlDebugConnector *connector = threadedConnector()) {
        requests->moveToThread(connector->thread());
        presence = new QClientPresence(connector);
        QPacketHandOver::Pacing pacing;
        pacing.room = [this] { return roomInConnection(); };
        pacing.device = [this] { return presence->connection(); };
        pacing.drain = [this](const QDeadlineTimer &deadline) {
            presence->backlog().waitUntilWritten(deadline);
        };
        pacing.reading = [this] { return presence->isClientReading(); };
        pacing.threadWanted = [] { return threadOfEachMessage.load(); };
        QPacketHandOver::History history{};
        history.capacity = historySizeFromEnvironment();
        history.end = [this](quint64 kept, quint64 overwritten, qint64 since) {
            return serviceMessage(QtInfoMsg,
                                  QStringLiteral("DebugMessages: the %1 messages above were logged "
                                                 "before this client connected; %2 older ones "
                                                 "were overwritten")
                                          .arg(kept)
                                          .arg(overwritten),
                                  since);
        };
        keepsHistory = history.capacity > 0;
        packetHandOver.reset(new QPacketHandOver(
                connector,
                [this](const QList<QByteArray> &packets, quint64 dropped, qint64 since) {
                    if (sendBatch(packets, dropped, since))
                        connectionBehind = presence->backlog().bytes() > 0;
                },
                handOverCapacity(), std::move(pacing), std::move(history),
                overflowWaitFromEnvironment()));
        // What waited for a client goes to the next one, a history first,
        // as it asked with its hello.
        connect(presence, &QClientPresence::clientArrived, presence, takeRequestWithHello);
        connect(presence, &QClientPresence::clientArrived, presence,
                packetHandOver->readerArrived());
        // The rules and extras were that client's: the next one finds the
        // application's own configuration, and asks for its own. What comes
        // meanwhile is kept for it, with a history.
        connect(presence, &QClientPresence::clientLeft, requests, &QClientRequestQueue::drop);
        connect(presence, &QClientPresence::clientLeft, presence, endClientRequest);
        connect(presence, &QClientPresence::clientLeft, presence, packetHandOver->readerLeft());
        // Qt's server switches the service off only as QCoreApplication
        // is destroyed, mostly after main() has returned, and then waits,
        // without a bound, until the connection has written everything it
        // was given: what is queued goes at quit(), within the bound of the
        // other ends, and no more than that is given to it.
        if (const QCoreApplication *application = QCoreApplication::instance()) {
            connect(application, &QCoreApplication::aboutToQuit, this,
                    [this] {
                        // Threads that wait for room would keep the
                        // application past the bound of its end.
                        packetHandOver->stopWaiting();
                        packetHandOver->handOverWithin(handOverTimeoutMs);
                    },
                    Qt::DirectConnection);
        }
    }
    // Registered after the connector was made, so it runs before the
    // connector's statics are destroyed.
    static const bool exitHookRegistered = std::atexit(handOverAtExit) == 0;
    Q_UNUSED(exitHookRegistered)

    MutexLocker locker(&stateMutex);
    // A call that finds us before this section ends waits for what it
    // reads to be published.
    forwarding.beginChange();
    elapsedTimer.start();
    serviceReady(this);
    lastState = state();
    enabled = lastState == Enabled;
    // With a history, every message is kept from now on for a client that
    // comes later.
    if (lastState == Enabled || keepsHistory)
        installForwardingHandler();
    // Registered under a client that has said hello already.
    if (lastState == Enabled && presence) {
        packetHandOver->endHistory();
        presence->serviceEnabled();
    }
    publishForwarding();
}

QDebugMessageServiceImpl::~QDebugMessageServiceImpl()
{
    // A call that waits for room would hold the retirement up.
    if (packetHandOver)
        packetHandOver->stopWaiting();
    // The connector still hands us out until our base class is destroyed;
    // from here on the handler passes us over.
    retireService(this);
    // Waits for a batch in flight to be sent.
    packetHandOver.reset();
    requests->stop();
    // Their thread may be reporting to them right now.
    const QThread *connectorThread = presence ? presence->thread() : nullptr;
    if (connectorThread && connectorThread->isRunning()) {
        presence->deleteLater();
        requests->deleteLater();
    } else {
        delete presence;
        delete requests;
    }
    QClientLoggingRules::uninstall();
    threadOfEachMessage = false;
    MutexLocker locker(&stateMutex);
    if (handlerInstalled)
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
    }
    // The rules were the client's: with the service switched off, or on for
    // a new client, the application's own configuration is in force, and
    // then what the new client asked for with its hello, before the first
    // message that it is sent.
    if (becameEnabled || leftEnabled) {
        requests->drop();
        endClientRequest();
    }
    if (becameEnabled && presence)
        takeRequestWithHello();
    {
        MutexLocker locker(&stateMutex);
        // With a history the handler stays, to keep what comes for the next
        // client.
        if (becameEnabled && !handlerInstalled) {
            installForwardingHandler();
        } else if (leftEnabled && !keepsHistory) {
            restorePreviousHandler();
        }
        lastState = newState;
        enabled = newState == Enabled;
    }
    if (becameEnabled && packetHandOver) {
        // Before anything can go to this client: what was kept goes first.
        packetHandOver->endHistory();
        presence->serviceEnabled();
        // A client wants the messages: what a burst of them will be written
        // into is made ready now, once, rather than under the logging
        // threads.
        packetHandOver->reserveMemory();
        // A round may be waiting for a device that has gone.
        packetHandOver->resume();
    }
    // What is pending goes to the connector, which drops it when the client
    // has gone and sends it when the application shuts down under a client,
    // as at quit(). A client that switched the service off (Unavailable) is
    // sent none of it either: with a history, it is kept for the next
    // reader, drops and all, rather than lost untold.
    const bool keptForNextReader = keepsHistory && newState == Unavailable;
    if (leftEnabled && packetHandOver) {
        if (packetHandOver->isHandOverThread() && !keptForNextReader)
            packetHandOver->handOverWithin(handOverTimeoutMs);
        else if (!keepsHistory)
            packetHandOver->discardPending();
        // The client may stay connected with the service off: nothing goes
        // to it, and what comes is kept for the client that enables it.
        if (keepsHistory) {
            presence->serviceDisabled();
            packetHandOver->keepHistory();
        }
    }
}

void QDebugMessageServiceImpl::synchronizeTime(const QElapsedTimer &otherTimer)
{
    MutexLocker locker(&stateMutex);
    elapsedTimer = otherTimer;
    publishForwarding();
}

void QDebugMessageServiceImpl::messageReceived(const QByteArray &message)
{
    const QClientRequest request =
            QClientRequest::parse(message, QQmlDebugConnector::dataStreamVersion());
    if (request.outcome == QClientRequest::NotARequest)
        return;
    // On the connector's thread, where Qt's server delivers what a client
    // sends: the connection is watched from now on, even if nothing is
    // handed over, so that the rules end when this client goes.
    if (presence)
        presence->connection();
    requests->add(request);
}

void QDebugMessageServiceImpl::answer(const QClientRequest &request, const QByteArray &inForce)
{
    QString text;
    if (request.outcome == QClientRequest::Refused) {
        text = QStringLiteral("DebugMessages: the client's logging rules were refused: ")
                + request.refusal;
    } else {
        if (inForce.isEmpty()) {
            text = QStringLiteral("DebugMessages: no logging rules of the client's are in "
                                  "force; the application's own configuration applies");
        } else {
            text = QStringLiteral("DebugMessages: the client's logging rules are in force: ")
                    + QString::fromUtf8(inForce);
        }
        threadOfEachMessage = request.extras & QClientRequest::ThreadOfEachMessage;
        if (request.extras & QClientRequest::Process)
            emit messageToClient(name(), processPacket());
    }
    // Both go to this client at once, on the connector's thread where the
    // request came, ahead of what is queued: queued, they could reach the
    // next client instead, one that asked for nothing.
    emit messageToClient(name(),
                         messagePacket(QtInfoMsg, serviceContext, text, elapsedNanoseconds())
                                 .toByteArray());
}

void QDebugMessageServiceImpl::installForwardingHandler()
{
    // A message that reaches our handler as soon as it is installed waits
    // until it can chain to the handler just replaced.
    forwarding.beginChange();
    previousHandler = rememberDisplacedHandler(qInstallMessageHandler(forwardingMessageHandler));
    publishForwarding();
    handlerInstalled = true;
}

void QDebugMessageServiceImpl::restorePreviousHandler()
{
    handlerInstalled = false;
    const QtMessageHandler current = qInstallMessageHandler(previousHandler);
    // Another party installed its handler over ours meanwhile: it stays.
    if (current != forwardingMessageHandler)
        qInstallMessageHandler(current);
}

void QDebugMessageServiceImpl::publishForwarding()
{
    forwarding.publish({previousHandler, elapsedTimer});
}

void QDebugMessageServiceImpl::forwardMessage(QtMsgType type, const QMessageLogContext &context,
                                              const QString &text)
{
    const QtMessageHandler chained = sendPacket(type, context, text, loggingThread());
    const auto end = qScopeGuard([this, type] {
        if (type == QtFatalMsg)
            fatalCallEnded();
    });
    if (chained)
        chained(type, context, text);
}

void QDebugMessageServiceImpl::fatalCallEnded()
{
    if (lastsHeldByThisThread == 0)
        return;
    --lastsHeldByThisThread;
    if (packetHandOver)
        packetHandOver->releaseLast();
}

QtMessageHandler QDebugMessageServiceImpl::sendPacket(QtMsgType type,
                                                      const QMessageLogContext &context,
                                                      const QString &text,
                                                      const QMessagePacketWriter::Thread &thread)
{
    // The handler and the time base of one publication, so the timestamp is
    // measured wholly on one time base.
    const QForwardingSnapshot::Values values = forwarding.load();
    QClientLoggingRules::Verdict verdict{true, true};
    if (Q_UNLIKELY(QClientLoggingRules::judging()))
        verdict = QClientLoggingRules::verdict(context.category, type);
    if (verdict.toClient) {
        // A queued packet carries its thread for whichever client takes it,
        // which may not be the one there now.
        const bool withThread = packetHandOver
                || Q_UNLIKELY(threadOfEachMessage.load(std::memory_order_relaxed));
        handOver(type, messagePacket(type, context, text, values.elapsedTimer.nsecsElapsed(),
                                     withThread ? &thread : nullptr));
    }
    return verdict.toApplication ? values.previousHandler : nullptr;
}

void QDebugMessageServiceImpl::handOver(QtMsgType type, const QMessagePacketWriter &packet)
{
    if (!packetHandOver) {
        emit messageToClient(name(), packetForClient(packet));
    } else if (type == QtFatalMsg) {
        // The previous handler aborts the process: the message must have
        // left it by then, whatever the queue holds, and be the last that
        // the client sees.
        if (packetHandOver->enqueue(packet, QPacketHandOver::Last))
            ++lastsHeldByThisThread;
        // Without a client it would wait for nothing: it is kept at most.
        if (presence->isClientReading())
            packetHandOver->waitUntilHandedOver(handOverTimeoutMs);
    } else if (packetHandOver->isHandOverThread()) {
        // What other threads queued was logged before this, and goes first,
        // as far as the connection has room; this message then goes at
        // once, or waits behind what could not.
        const QPointer<QDebugMessageServiceImpl> alive(this);
        packetHandOver->handOverPending(QPacketHandOver::Paced);
        if (!alive)
            return; // a receiver of that batch deleted us
        if (packetHandOver->hasPending() || !presence->isClientReading())
            packetHandOver->enqueue(packet);
        else
            emit messageToClient(name(), packetForClient(packet));
    } else {
        packetHandOver->enqueue(packet, enabled.load(std::memory_order_relaxed)
                                                ? QPacketHandOver::MayWait
                                                : QPacketHandOver::Bounded);
    }
}

void QDebugMessageServiceImpl::handOverBeforeExit()
{
    if (packetHandOver)
        packetHandOver->stopWaiting();
    // What the connection has yet to send dies with the process as well.
    if (packetHandOver && presence->isClientReading()
        && (packetHandOver->hasPending() || connectionBehind))
        packetHandOver->waitUntilHandedOver(handOverTimeoutMs);
}

bool QDebugMessageServiceImpl::sendBatch(QList<QByteArray> packets, quint64 dropped, qint64 since)
{
    if (dropped > 0) {
        // Where the drops began and with the time of the first: a fatal
        // message queued after them comes in a later batch, still last.
        packets.append(serviceMessage(QtWarningMsg,
                                      QStringLiteral("DebugMessages: %1 messages were dropped: "
                                                     "the client did not read them as fast as "
                                                     "they were logged")
                                              .arg(dropped),
                                      since));
    }
    // The connector writes each emission as one frame, built in one buffer:
    // frames of a bounded size keep that buffer off mmap(), whose release
    // would stall every thread of the application with a TLB shootdown.
    // The packets share the hand-over's memory until we return: Qt's server
    // lives on this thread, receives the emission as a direct call and
    // copies each packet into its frame before it returns, for a client of
    // frames of several messages and for one of a message a frame.
    // A receiver may delete us from inside an emission.
    const QPointer<QDebugMessageServiceImpl> alive(this);
    int first = 0;
    while (first < packets.size()) {
        int end = first;
        int bytes = 0;
        while (end < packets.size() && (end == first || bytes + packets.at(end).size() <= largestFrame))
            bytes += packets.at(end++).size();
        emit messagesToClient(name(), first == 0 && end == packets.size() ? packets
                                                                          : packets.mid(first, end - first));
        if (!alive)
            return false;
        first = end;
    }
    return true;
}

qint64 QDebugMessageServiceImpl::roomInConnection()
{
    // Without a device we know of, batches go as they come.
    if (!presence->connection())
        return -1;
    const qint64 backlog = presence->backlog().bytes();
    return qMax<qint64>(0, backlogHighWaterMark - backlog);
}

QByteArray QDebugMessageServiceImpl::serviceMessage(QtMsgType type, const QString &text,
                                                   qint64 since)
{
    const qint64 ago = QDeadlineTimer::current().deadlineNSecs() - since;
    return messagePacket(type, serviceContext, text, elapsedNanoseconds() - ago).toByteArray();
}

qint64 QDebugMessageServiceImpl::elapsedNanoseconds()
{
    return forwarding.load().elapsedTimer.nsecsElapsed();
}

QT_END_NAMESPACE

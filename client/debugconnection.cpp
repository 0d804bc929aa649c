// SPDX-License-Identifier: BSD-3-Clause
#include "debugconnection.h"
#include "protocol.h"

#include <QtCore/qfile.h>
#include <QtCore/qtimer.h>
#include <QtNetwork/qlocalserver.h>
#include <QtNetwork/qlocalsocket.h>
#include <QtNetwork/qtcpsocket.h>

#include <cstring>
#include <sys/stat.h>

namespace {
// Qt's server answers a hello at once, from a thread of its own. A test
// hook, as DEBUGMESSAGES_TEST_QUEUE_CAPACITY is the plugin's: tests shorten
// the wait, to see a silent peer fail without sitting out 5 seconds.
int helloTimeoutMs()
{
    // The flag turns true only if the variable holds a whole number. "250" gives 250 ms; an unset
    // variable, "abc", "0" and "-5" give 5000, so the wait is above zero in every case.
    bool set = false;
    const int ms = qEnvironmentVariableIntValue("DEBUGMESSAGES_TEST_HELLO_TIMEOUT_MS", &set);
    return set && ms > 0 ? ms : 5000;
}
} // namespace

DebugConnection::DebugConnection(const QStringList &services, QObject *parent)
    : QObject(parent)
{
    request(services);
}

DebugConnection::~DebugConnection() = default;

void DebugConnection::connectToHost(const QString &host, quint16 port, int waitMs)
{
    targetHost = host;
    targetPort = port;
    // With waitMs 0 the deadline has passed at once, so the first refusal is final; -1 makes a
    // deadline that never expires.
    retryDeadline.setRemainingTime(waitMs);
    openSocket();
}

// Runs for the first try and again from tryAgainIn(), with a new socket each time. A connection
// that succeeds goes on to attach(); a refused one is retried on the same socket until the
// deadline.
void DebugConnection::openSocket()
{
    auto *socket = new QTcpSocket(this);
    connect(socket, &QTcpSocket::connected, this, [this, socket] { attach(socket); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] {
        switch (socket->error()) {
        case QAbstractSocket::RemoteHostClosedError:
            return; // reported as closed()
        case QAbstractSocket::ConnectionRefusedError:
            // Set only after a peer had accepted us and closed, so a refusal now means that its
            // listening socket has gone since. Tested ahead of the deadline, which has passed by
            // then: the failure would otherwise be Refused.
            if (triedAgain) {
                fail(EndedBeforeHello, QStringLiteral("the connection closed before the hello, "
                                                      "and nothing listens any more"));
                return;
            }
            // The application may not be listening yet.
            if (!device && !retryDeadline.hasExpired()) {
                tellWaiting();
                // The socket is the timer's context, so the retry is dropped if the socket is
                // deleted first. abort() resets it for the new attempt.
                QTimer::singleShot(retryInterval, socket, [this, socket] {
                    socket->abort();
                    socket->connectToHost(targetHost, targetPort);
                });
                return;
            }
            fail(Refused, socket->errorString());
            return;
        default:
            break;
        }
        fail(TransportFailure, socket->errorString());
    });
    connect(socket, &QTcpSocket::disconnected, this, &DebugConnection::peerClosed);
    socket->connectToHost(targetHost, targetPort);
}

bool DebugConnection::listen(const QString &socketPath)
{
    // A socket left behind by an earlier run is replaced; anything else at
    // that path is left alone, since removeServer() would delete any file.
    struct stat status;
    // lstat() looks at the path itself and not at what a symbolic link points to, so a link counts
    // as something other than a socket and is kept. If the call fails, as when nothing is there,
    // listen() below decides.
    if (lstat(QFile::encodeName(socketPath).constData(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            // Failures in here are told by the return value and errorString(); failed() is not
            // emitted.
            error = QStringLiteral("%1 exists and is not a socket").arg(socketPath);
            return false;
        }
        QLocalServer::removeServer(socketPath);
    }
    server = new QLocalServer(this);
    if (!server->listen(socketPath)) {
        error = server->errorString();
        return false;
    }
    connect(server, &QLocalServer::newConnection, this, [this] {
        QLocalSocket *socket = server->nextPendingConnection();
        if (!socket || device) {
            delete socket; // one application at a time
            return;
        }
        // The server hands out its sockets as its own children; this one moves to the connection,
        // which owns the TCP sockets too.
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, this, &DebugConnection::peerClosed);
        attach(socket);
    });
    return true;
}

void DebugConnection::tellWaiting()
{
    if (!toldWaiting) {
        toldWaiting = true;
        emit waiting();
    }
}

void DebugConnection::attach(QIODevice *newDevice)
{
    device = newDevice;
    // A retry comes through here again, with the timer of the attempt before it still there.
    delete helloTimer;
    helloTimer = new QTimer(this);
    helloTimer->setSingleShot(true);
    // A coarse timer may fire a little early, and the failure says "within
    // N seconds".
    helloTimer->setTimerType(Qt::PreciseTimer);
    const int timeoutMs = helloTimeoutMs();
    connect(helloTimer, &QTimer::timeout, this, [this, timeoutMs] {
        fail(NotADebugServer, QStringLiteral("no hello within %1 seconds")
                                      .arg(QString::number(timeoutMs / 1000.0)));
    });
    helloTimer->start(timeoutMs);
    connect(device, &QIODevice::readyRead, this, &DebugConnection::readFrames);
    QByteArray frames = FrameReader::frame(Protocol::clientHello(requested));
    if (!withHello.isEmpty())
        frames += FrameReader::frame(withHello);
    device->write(frames);
}

void DebugConnection::setMessageWithHello(const QString &service, const QByteArray &message)
{
    withHello = Protocol::serviceMessage(service, message, Protocol::helloStreamVersion);
}

void DebugConnection::setServices(const QStringList &services)
{
    // Stored before it is sent: without a device sendFrame() drops the frame, and the next hello
    // asks for the new list instead.
    request(services);
    sendFrame(Protocol::changeServices(services));
}

// Together: deliverInPlace() finds a service by the index of its name.
void DebugConnection::request(const QStringList &services)
{
    requested = services;
    encodedNames.clear();
    for (const QString &service : services)
        encodedNames << Protocol::encodedName(service);
}

void DebugConnection::sendServiceMessage(const QString &service, const QByteArray &message)
{
    // The version is 0 until the server's hello has been read, so this is for use after opened();
    // setMessageWithHello() serves the time before.
    sendFrame(Protocol::serviceMessage(service, message, agreedVersion));
}

void DebugConnection::close()
{
    if (device)
        device->close();
}

void DebugConnection::sendFrame(const QByteArray &payload)
{
    if (!device)
        return;
    device->write(FrameReader::frame(payload));
}

void DebugConnection::readFrames()
{
    if (!error.isEmpty())
        return;
    reader.appendFrom(device);
    const char *data = nullptr;
    int size = 0;
    bool delivered = false;
    for (;;) {
        switch (reader.next(&data, &size)) {
        case FrameReader::NeedMore:
            // Once for all the frames that this read completed, and not at all if it completed no
            // service frame, so a receiver can do its work per batch.
            if (delivered)
                emit messagesDelivered();
            return;
        case FrameReader::Error:
            fail(ProtocolFailure, reader.errorString());
            return;
        case FrameReader::Frame:
            break;
        }
        // Tried first, since decode() below needs a copy of the frame. True also covers a frame
        // that failed, and the handler may itself have ended the connection, hence the check
        // before the next frame.
        if (deliverInPlace(data, size, &delivered)) {
            if (!error.isEmpty() || !device)
                return;
            continue;
        }
        // No version is agreed before the hello, which is itself read with the fixed version that
        // both sides start from.
        const int version = agreedVersion ? agreedVersion : Protocol::helloStreamVersion;
        const Protocol::Incoming incoming = Protocol::decode(QByteArray(data, size), version);
        switch (incoming.kind) {
        case Protocol::Incoming::Malformed:
            fail(ProtocolFailure, incoming.error);
            return;
        case Protocol::Incoming::OtherControl:
            if (!agreedVersion) {
                fail(ProtocolFailure, QStringLiteral("its first frame is not the hello"));
                return;
            }
            break;
        case Protocol::Incoming::Hello:
            if (agreedVersion) {
                fail(ProtocolFailure, QStringLiteral("the server said hello twice"));
                return;
            }
            helloTimer->stop();
            // Both are stored before opened() is emitted, so that its slots can ask for the
            // services and send messages in the agreed version.
            offered = incoming.hello.services;
            agreedVersion = incoming.hello.streamVersion;
            emit opened();
            break;
        case Protocol::Incoming::Service:
            if (!agreedVersion) {
                fail(ProtocolFailure, QStringLiteral("service traffic for \"%1\" arrived before the server's "
                                    "hello").arg(incoming.service));
                return;
            }
            for (const QByteArray &message : incoming.messages)
                emit serviceMessage(incoming.service, message);
            delivered = true;
            break;
        }
        // A slot may have closed the connection or caused a failure during the signals above;
        // frames still buffered are then left undelivered.
        if (!error.isEmpty() || !device)
            return;
    }
}

// Whether the frame was for a requested service and handled here.
bool DebugConnection::deliverInPlace(const char *payload, int size, bool *delivered)
{
    // Before the hello the frame takes the way through decode(), where readFrames() rejects
    // service traffic that comes too early.
    if (!packetHandler || !agreedVersion)
        return false;
    for (int i = 0; i < encodedNames.size(); ++i) {
        const QByteArray &name = encodedNames.at(i);
        // The encoded name starts with its length, so a name cannot match the start of a longer
        // one: "Log" is 4 bytes holding 6, then 6 bytes of UTF-16, while "Logs" starts with 8.
        if (size < name.size() || memcmp(payload, name.constData(), size_t(name.size())) != 0)
            continue;
        const QString &service = requested.at(i);
        // Packets ahead of the one that overruns have reached the handler by the time this fails.
        if (!Protocol::forEachPacket(payload + name.size(), size - name.size(),
                                     [&](const char *packet, int packetSize) {
                                         packetHandler(service, packet, packetSize);
                                     }))
            fail(ProtocolFailure, Protocol::serviceFrameOverrun(service));
        *delivered = true;
        return true;
    }
    return false;
}

void DebugConnection::peerClosed()
{
    // The last bytes may arrive together with the close. They are read before the state is judged,
    // or a complete hello or message would be lost and the close misreported.
    if (device && device->bytesAvailable() > 0)
        readFrames();
    if (!error.isEmpty())
        return;
    // Bytes left after next() asked for more are the start of a frame that will not be completed.
    // Before the hello, fail() turns ProtocolFailure into NotADebugServer.
    if (!reader.isEmpty()) {
        fail(agreedVersion ? ClosedInFrame : ProtocolFailure,
             QStringLiteral("the connection closed in the middle of a frame"));
    } else if (agreedVersion) {
        emit closed();
    } else if (targetPort && !retryDeadline.hasExpired()) {
        // Turned away, as Qt's server turns away a second client: another
        // try on a new socket once the first client may have gone.
        tellWaiting();
        tryAgainIn(turnedAwayRetryInterval);
    } else if (targetPort && !triedAgain) {
        // An application that ends as it starts closes its listening
        // socket with ours, and refuses the next try: one that turns us
        // away accepts it, and closes it again.
        triedAgain = true;
        tryAgainIn(retryInterval);
    } else {
        // With waitMs 0, a first close before the hello sets triedAgain and reconnects after 100
        // ms. A second close ends here as ClosedBeforeHello; a refusal ends in openSocket() as
        // EndedBeforeHello. The port is 0 for a local socket, where there is no address to try
        // again.
        fail(targetPort ? ClosedBeforeHello : EndedBeforeHello,
             QStringLiteral("the connection closed before the hello"));
    }
}

void DebugConnection::tryAgainIn(int ms)
{
    // Left running, the timer could fire while no socket is open and report a missing hello.
    helloTimer->stop();
    // Deferred, because this runs inside the socket's own disconnected() signal. The pointer is
    // cleared at once, since openSocket() retries a refusal only while there is no device.
    device->deleteLater();
    device = nullptr;
    QTimer::singleShot(ms, this, &DebugConnection::openSocket);
}

void DebugConnection::fail(Failure failure, const QString &reason)
{
    // The first failure wins. A non-empty error is also the mark of a failed connection that
    // readFrames() and peerClosed() test, so each reason needs some text.
    if (!error.isEmpty())
        return;
    // Whatever a peer gets wrong before its hello, it is not a Qt debug
    // server.
    if (failure == ProtocolFailure && !agreedVersion)
        failure = NotADebugServer;
    if (helloTimer)
        helloTimer->stop();
    // Set before the signal and before close(), whose disconnected() leads to peerClosed(): that
    // returns on seeing the error, and closed() does not follow failed().
    error = reason;
    emit failed(failure, reason);
    close();
}

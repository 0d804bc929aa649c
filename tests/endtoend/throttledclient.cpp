// SPDX-License-Identifier: BSD-3-Clause
#include "throttledclient.h"
#include "unreadbytes.h"

#include <protocol.h>

#include <QtCore/qdeadlinetimer.h>
#include <QtNetwork/qlocalserver.h>
#include <QtNetwork/qlocalsocket.h>
#include <QtNetwork/qtcpsocket.h>
#include <QtTest/qtest.h>

namespace {
constexpr int pumpIntervalMs = 10;
// What Qt may hold for us beyond what we read: small, so that what we do
// not read stays with the application.
constexpr qint64 bufferedBytes = 64 * 1024;
} // namespace

ThrottledClient::ThrottledClient()
{
    // The timer is started only in attach(). It is needed because readyRead is not emitted again
    // for bytes that were left unread, so a throttled read has to be taken up again without a
    // signal from the socket.
    pump.setInterval(pumpIntervalMs);
    connect(&pump, &QTimer::timeout, this, &ThrottledClient::readAllowed);
}

ThrottledClient::~ThrottledClient() = default;

void ThrottledClient::connectToPort(quint16 port)
{
    auto *socket = new QTcpSocket(this);
    socket->setReadBufferSize(bufferedBytes);
    connect(socket, &QTcpSocket::connected, this, [this, socket] {
        // The option acts on an open descriptor, so it is set here and not before connecting. With
        // the kernel's buffer and Qt's both small, unread data soon backs up to the sender.
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
        attach(socket);
    });
    // The socket is the timer's context, so a pending retry dies with it. abort() brings the
    // socket back to the unconnected state, from which it can connect again.
    const auto retry = [socket, port](int afterMs) {
        QTimer::singleShot(afterMs, socket, [socket, port] {
            socket->abort();
            socket->connectToHost(QStringLiteral("127.0.0.1"), port);
        });
    };
    // Qt's server turns a client away before its hello while it still
    // serves the one before.
    connect(socket, &QTcpSocket::disconnected, this, [this, retry] {
        // A stream version is known once the server's hello has been decoded; from then on a
        // disconnect is final.
        if (streamVersion)
            isClosed = true;
        else
            retry(500);
    });
    // The application may not be listening yet.
    connect(socket, &QTcpSocket::errorOccurred, this, [socket, retry] {
        if (socket->error() == QAbstractSocket::ConnectionRefusedError)
            retry(100);
    });
    socket->connectToHost(QStringLiteral("127.0.0.1"), port);
}

bool ThrottledClient::listen(const QString &socketPath)
{
    // A socket file left behind by a run that crashed would make listen() fail.
    QLocalServer::removeServer(socketPath);
    server = new QLocalServer(this);
    connect(server, &QLocalServer::newConnection, this, [this] {
        QLocalSocket *socket = server->nextPendingConnection();
        // Only the first connection is served: device stays set after it has closed, so later ones
        // are dropped.
        if (!socket || device) {
            delete socket;
            return;
        }
        socket->setReadBufferSize(bufferedBytes);
        // The application is the one that connects here, so there is no retry and a disconnect is
        // final even before the hello.
        connect(socket, &QLocalSocket::disconnected, this, [this] { isClosed = true; });
        attach(socket);
    });
    return server->listen(socketPath);
}

void ThrottledClient::setServices(const QStringList &services)
{
    // Without a connection the list is dropped, not kept for attach().
    if (device)
        device->write(FrameReader::frame(Protocol::changeServices(services)));
}

void ThrottledClient::attach(QIODevice *newDevice)
{
    device = newDevice;
    // A retry in connectToPort() can lead here again, and half a frame of the earlier connection
    // must not run into the new one.
    reader = FrameReader();
    connect(device, &QIODevice::readyRead, this, &ThrottledClient::readAllowed);
    QByteArray frames = FrameReader::frame(Protocol::clientHello({QStringLiteral("DebugMessages")}));
    // Null means no message, while an empty one is still sent. It goes out in the hello's stream
    // version, as the server's own is not known yet.
    if (!messageWithHello.isNull()) {
        frames += FrameReader::frame(Protocol::serviceMessage(
                QStringLiteral("DebugMessages"), messageWithHello, Protocol::helloStreamVersion));
    }
    device->write(frames);
    sinceRefill.start();
    pump.start();
}

void ThrottledClient::setReceiver(std::function<void(const DebugMessage &)> receiver)
{
    // Messages handed to a receiver are not added to received, so waitForMessages() does not count
    // them.
    this->receiver = std::move(receiver);
}

void ThrottledClient::setRate(qint64 bytesPerSecond)
{
    // A negative rate reads without limit; zero stops reading once the hello is in. The reset
    // drops what was saved up or overdrawn at the old rate.
    rate = bytesPerSecond;
    allowance = 0;
    sinceRefill.restart();
    readAllowed();
}

// Refills the allowance by the time since the last call and reads no more than that. At 1,000,000
// bytes a second, 10 ms add 10,000 bytes, and the cap is max(65536, 100000) = 100,000, which
// limits the burst after an idle spell.
void ThrottledClient::readAllowed()
{
    if (!device)
        return;
    // So many bytes a second, in as large reads as the allowance gives.
    allowance = qMin(allowance + rate * sinceRefill.restart() / 1000,
                     qMax(bufferedBytes, rate / 10));
    // The hello is always read: the server sends it before any message.
    const qint64 allowed = !streamVersion || rate < 0 ? device->bytesAvailable()
                                                      : qMin(allowance, device->bytesAvailable());
    // Bytes read before the hello are charged too and can push the allowance below zero; allowed
    // is then negative, and nothing is read until refills have made up for it.
    if (allowed > 0) {
        allowance -= allowed;
        readBytes += allowed;
        reader.append(device->read(allowed));
        decodeFrames();
    }
}

void ThrottledClient::decodeFrames()
{
    QByteArray payload;
    for (;;) {
        switch (reader.next(&payload)) {
        case FrameReader::NeedMore:
            return;
        case FrameReader::Error:
            failure = reader.errorString();
            return;
        case FrameReader::Frame:
            break;
        }
        // One read can bring the hello and messages together, so the version is looked up afresh
        // for each frame.
        const Protocol::Incoming incoming =
                Protocol::decode(payload, streamVersion ? streamVersion : Protocol::helloStreamVersion);
        if (incoming.kind == Protocol::Incoming::Hello) {
            streamVersion = incoming.hello.streamVersion;
        } else if (incoming.kind == Protocol::Incoming::Service) {
            for (const QByteArray &packet : incoming.messages) {
                DebugMessage message;
                QString error;
                if (!decodeDebugMessage(packet, streamVersion, &message, &error))
                    failure = error;
                if (receiver)
                    receiver(message);
                else
                    received.append(message);
            }
        } else if (incoming.kind == Protocol::Incoming::Malformed) {
            // The loop goes on to the next frame, unlike after a framing error, but a failure ends
            // the waits below.
            failure = incoming.error;
        }
    }
}

bool ThrottledClient::waitForHello(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // qWait() runs the event loop, without which neither the socket nor the pump would deliver
    // anything.
    while (!streamVersion && failure.isEmpty() && !deadline.hasExpired())
        QTest::qWait(5);
    if (!streamVersion && failure.isEmpty())
        failure = QStringLiteral("no hello");
    return streamVersion;
}

bool ThrottledClient::waitUntil(const std::function<bool()> &arrived, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!arrived() && failure.isEmpty() && !deadline.hasExpired()) {
        // What is left once the application has gone is read all the same.
        if (isClosed && device && device->bytesAvailable() == 0)
            break;
        QTest::qWait(5);
    }
    // Asked once more, as the last wait may have brought it. A timeout sets no failure here; that
    // is left to the caller.
    return arrived() && failure.isEmpty();
}

bool ThrottledClient::waitForMessages(int count, int timeoutMs)
{
    if (waitUntil([&] { return received.size() >= count; }, timeoutMs))
        return true;
    // An earlier failure is kept, being the cause. Otherwise the text reads, say, "3 of 10
    // messages arrived, then the connection closed".
    if (failure.isEmpty())
        failure = QStringLiteral("%1 of %2 messages arrived%3")
                          .arg(received.size())
                          .arg(count)
                          .arg(isClosed ? QStringLiteral(", then the connection closed") : QString());
    return false;
}

bool ThrottledClient::waitForClose(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // At rate zero, unread bytes hold this loop until the deadline; the result tells of the close
    // alone.
    while (!(isClosed && device && device->bytesAvailable() == 0) && failure.isEmpty()
           && !deadline.hasExpired())
        QTest::qWait(5);
    return isClosed;
}

qint64 ThrottledClient::unreadBytes() const
{
    // The "::" picks the free function, which this method's name would otherwise hide; -1 tells no
    // connection from nothing unread.
    return device ? ::unreadBytes(device) : -1;
}

void ThrottledClient::close()
{
    // device stays set after closing, so a running timer would go on polling it.
    pump.stop();
    if (device)
        device->close();
}

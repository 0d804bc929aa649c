// SPDX-License-Identifier: BSD-3-Clause
#ifndef DEBUGCONNECTION_H
#define DEBUGCONNECTION_H

#include "framereader.h"

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qobject.h>
#include <QtCore/qpointer.h>
#include <QtCore/qstringlist.h>

#include <functional>

QT_BEGIN_NAMESPACE
class QIODevice;
class QLocalServer;
class QTimer;
QT_END_NAMESPACE

// A client of the QML debug connector: says hello asking for some services,
// then delivers their messages. Over TCP it connects to the application;
// over a local socket the application connects to it.
class DebugConnection : public QObject
{
    Q_OBJECT
public:
    // Refused: nothing listens at the host's port.
    // ClosedBeforeHello: the peer closed the connection before its hello,
    // and again on a second try, as Qt's debug server does to a client
    // while it serves another.
    // EndedBeforeHello: the peer closed the connection before its hello and
    // then listened no more, as an application that ends as it starts; over
    // a local socket, any peer that closes before its hello.
    // NotADebugServer: the peer sent something else than a hello first, or
    // nothing within 5 seconds.
    // ClosedInFrame: after its hello, the peer closed the connection in the
    // middle of a frame, as an application that is killed or crashes does.
    enum Failure { TransportFailure, ProtocolFailure, Refused, ClosedBeforeHello,
                   EndedBeforeHello, NotADebugServer, ClosedInFrame };
    Q_ENUM(Failure)

    explicit DebugConnection(const QStringList &services, QObject *parent = nullptr);
    ~DebugConnection() override;

    // Refusals, and connections closed before the hello, are retried for
    // waitMs: the application may not be listening yet, or be serving
    // another client. A peer that accepts the connection has 5 seconds to
    // say hello, however long waitMs is.
    void connectToHost(const QString &host, quint16 port, int waitMs = 0);
    bool listen(const QString &socketPath);

    // Instead of serviceMessage: each packet of a requested service, in
    // place, its bytes valid only during the call. For a client that must
    // keep up with millions a second: no copy, no signal.
    using PacketHandler = std::function<void(const QString &service, const char *packet, int size)>;
    void setPacketHandler(PacketHandler handler) { packetHandler = std::move(handler); }

    void setServices(const QStringList &services);
    // A message for a service that goes right behind each hello, in the same
    // write, encoded for the hello's stream version: a request sent so is
    // in force for the first message that the application sends.
    void setMessageWithHello(const QString &service, const QByteArray &message);
    void sendServiceMessage(const QString &service, const QByteArray &message);
    void close();

    // Known once opened() has been emitted.
    QStringList offeredServices() const { return offered; }
    int streamVersion() const { return agreedVersion; }
    QString errorString() const { return error; }

signals:
    // Once for each connectToHost, when the first try is refused or turned
    // away, so that the caller can say that it waits.
    void waiting();
    void opened();
    void serviceMessage(const QString &service, const QByteArray &message);
    // After the messages of one read from the connection have been delivered.
    void messagesDelivered();
    // A transport or protocol failure; nothing more is read after it.
    void failed(DebugConnection::Failure failure, const QString &reason);
    void closed();

private:
    void openSocket();
    void attach(QIODevice *newDevice);
    void sendFrame(const QByteArray &payload);
    void readFrames();
    void fail(Failure failure, const QString &reason);
    void peerClosed();
    // Drops the socket that closed before the hello, and opens another.
    void tryAgainIn(int ms);
    void tellWaiting();
    void request(const QStringList &services);

    bool deliverInPlace(const char *payload, int size, bool *delivered);

    QStringList requested;
    // The frame's payload that follows each hello; empty for none.
    QByteArray withHello;
    // Each requested service's name as it starts its frames.
    QByteArrayList encodedNames;
    PacketHandler packetHandler;
    QStringList offered;
    int agreedVersion = 0;
    QString error;
    FrameReader reader;
    QPointer<QIODevice> device;
    QLocalServer *server = nullptr;
    QDeadlineTimer retryDeadline;
    QTimer *helloTimer = nullptr;
    bool toldWaiting = false;
    // A peer that closed before its hello is tried once more, to tell one
    // that turns us away from one that has gone.
    bool triedAgain = false;
    QString targetHost;
    quint16 targetPort = 0;
    static constexpr int retryInterval = 100;
    // Each turned-away try makes Qt's server log a warning in the
    // application, which its present client sees: seldom, then.
    static constexpr int turnedAwayRetryInterval = 1000;
};

#endif // DEBUGCONNECTION_H

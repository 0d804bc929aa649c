// SPDX-License-Identifier: BSD-3-Clause
#ifndef THROTTLEDCLIENT_H
#define THROTTLEDCLIENT_H

#include <debugmessage.h>
#include <framereader.h>

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qpointer.h>
#include <QtCore/qtimer.h>
#include <QtCore/qvector.h>

#include <functional>

QT_BEGIN_NAMESPACE
class QIODevice;
class QLocalServer;
QT_END_NAMESPACE

// A DebugMessages client that reads its connection no faster than it is
// told, or not at all, so that the application's side fills up: over TCP
// with a small receive buffer, or on a local socket that the application
// connects to. It decodes every message that it reads.
class ThrottledClient : public QObject
{
    Q_OBJECT
public:
    ThrottledClient();
    ~ThrottledClient() override;

    void connectToPort(quint16 port);
    // A message for the service that goes right behind the hello, in the
    // same write, as a client sends its request.
    void setMessageWithHello(const QByteArray &message) { messageWithHello = message; }
    bool listen(const QString &socketPath);
    // Asks for these services from now on, as a client switches them on
    // and off while it stays connected.
    void setServices(const QStringList &services);
    // Until the server's hello has been read.
    bool waitForHello(int timeoutMs = 10000);
    // Bytes per second taken from the connection; 0 reads nothing, a
    // negative rate everything as it comes.
    void setRate(qint64 bytesPerSecond);
    // Waits until arrived() holds; false at once on a decoding error, or
    // once the connection has closed and all it held has been read.
    bool waitUntil(const std::function<bool()> &arrived, int timeoutMs = 10000);
    bool waitForMessages(int count, int timeoutMs = 10000);
    bool waitForClose(int timeoutMs = 10000);
    void close();

    // Each message goes to receiver instead of messages(), so that a flood
    // does not fill the test's memory.
    void setReceiver(std::function<void(const DebugMessage &)> receiver);
    const QVector<DebugMessage> &messages() const { return received; }
    // Bytes taken from the connection so far.
    qint64 bytesRead() const { return readBytes; }
    // What the connection holds for us that we have not read yet; -1 if
    // unknown.
    qint64 unreadBytes() const;
    QString problem() const { return failure; }

private:
    void attach(QIODevice *newDevice);
    void readAllowed();
    void decodeFrames();

    QPointer<QIODevice> device;
    QLocalServer *server = nullptr;
    QTimer pump;
    qint64 rate = -1;
    qint64 allowance = 0;
    qint64 readBytes = 0;
    QElapsedTimer sinceRefill;
    FrameReader reader;
    int streamVersion = 0;
    bool isClosed = false;
    QVector<DebugMessage> received;
    QByteArray messageWithHello;
    std::function<void(const DebugMessage &)> receiver;
    QString failure;
};

#endif // THROTTLEDCLIENT_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef FAKEAPPLICATION_H
#define FAKEAPPLICATION_H

#include <QtCore/qdatastream.h>
#include <QtCore/qstringlist.h>
#include <QtNetwork/qtcpserver.h>

// The application's side of the connector played from prepared bytes: what
// a broken or hostile peer might send, or messages whose every field and
// timestamp the test chooses.
class FakeApplication : public QObject
{
    Q_OBJECT
public:
    static constexpr int streamVersion = QDataStream::Qt_5_15;

    // Listens on the loopback; sends these bytes to each client, then
    // closes the connection if told to.
    FakeApplication(const QByteArray &sent, bool thenClose);
    // Runs of an application that starts again: the first client gets the
    // first bytes, the next the next, each closed after them; after the
    // last, nobody listens any more.
    explicit FakeApplication(const QByteArrayList &runs);
    // Sends sent, then after delayMs the later bytes, and closes the
    // connection: an application that logs on, or a slow link.
    FakeApplication(const QByteArray &sent, int delayMs, const QByteArray &later);
    quint16 port() const { return server.serverPort(); }

    template<typename... Fields>
    static QByteArray encode(const Fields &...fields)
    {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(streamVersion);
        (out << ... << fields);
        return bytes;
    }
    // Frames, as Qt's server writes them.
    static QByteArray hello(const QStringList &services, qint32 version = streamVersion);
    static QByteArray helloOffering() { return hello({QStringLiteral("DebugMessages")}); }
    // One frame for DebugMessages holding these packets.
    static QByteArray service(const QByteArrayList &packets);
    static QByteArray messagePacket(qint32 type, const QByteArray &text, const QByteArray &file,
                                    qint32 line, const QByteArray &function,
                                    const QByteArray &category, qint64 timestamp,
                                    const QByteArray &tag = "MESSAGE");
    // What an application that keeps a history sends after it.
    static QByteArray historyNotice(qint64 messages, qint64 overwritten);

private:
    QTcpServer server;
};

// qtlogcat run to its end; status -1 if it crashed or did not end within
// the bound (then timedOut, and it was killed).
struct LogcatRun
{
    int status = -1;
    bool timedOut = false;
    QByteArray output;
    QByteArray errors;
};
LogcatRun runLogcat(const QStringList &arguments, int timeoutMs = 10000);
// qtlogcat with --follow until its output holds until, then ended by
// SIGINT, as a user ends it; status -1 also if it had ended before.
LogcatRun followLogcat(const QStringList &arguments, const QByteArray &until);
// The same for another program, such as a shell around qtlogcat.
LogcatRun runProgram(const QString &program, const QStringList &arguments,
                     int timeoutMs = 10000);

#endif // FAKEAPPLICATION_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef PROTOCOL_H
#define PROTOCOL_H

#include <QtCore/qbytearray.h>
#include <QtCore/qendian.h>
#include <QtCore/qlist.h>
#include <QtCore/qstringlist.h>

// The payloads of the QML debug connector's protocol, without framing.
namespace Protocol {

// Control traffic is addressed to these names; everything else is a service.
inline QString serverName() { return QStringLiteral("QDeclarativeDebugServer"); }
inline QString clientName() { return QStringLiteral("QDeclarativeDebugClient"); }

// The stream version the hello is written in; the server answers with the
// version both sides use from then on.
constexpr int helloStreamVersion = 12; // QDataStream::Qt_4_7
constexpr int highestStreamVersion = 19; // QDataStream::Qt_5_15

struct ServerHello
{
    int protocolVersion = 0;
    QStringList services;
    QList<double> versions;
    int streamVersion = 0;
};

// Qt's server sends a client that takes several messages in one frame
// each of a service's batches as one frame, and any other client a frame
// for each message.
enum Frames { SeveralMessagesAFrame, OneMessageAFrame };
QByteArray clientHello(const QStringList &services, Frames frames = SeveralMessagesAFrame);
QByteArray changeServices(const QStringList &services);
QByteArray serviceMessage(const QString &service, const QByteArray &message, int streamVersion);

// The DebugMessages service's one request, version 1: logging rules in
// QT_LOGGING_RULES syntax that the application applies for this client
// alone, on top of its own configuration (empty: none), and the extras
// wanted with the messages. The service answers each with an info message
// of category "debugmessages".
enum RequestExtra : quint32 {
    // Each MESSAGE packet carries the logging thread's id and QThread.
    ThreadOfEachMessage = 0x1,
    // A PROCESS packet with the process id and the application's name.
    ProcessOfTheApplication = 0x2,
};
QByteArray rulesRequest(const QByteArray &rules, quint32 extras, int streamVersion);

// A payload from the server, sorted by what it carries.
struct Incoming
{
    enum Kind { Hello, OtherControl, Service, Malformed } kind = Malformed;
    ServerHello hello;
    QString service;
    QList<QByteArray> messages;
    QString error;
};

Incoming decode(const QByteArray &payload, int streamVersion);

// The error of a service frame whose packets run past its end.
QString serviceFrameOverrun(const QString &service);

// A service's name as it starts each frame for that service.
QByteArray encodedName(const QString &service);

// Reads, at data + *at, a byte array as QDataStream writes it: a 32-bit
// big-endian count and that many bytes, the count 0xFFFFFFFF a null array
// of none. Gives where its bytes start, null or not, and moves *at past
// it; false if it runs past size.
inline bool readByteArray(const char *data, int size, int *at, const char **bytes, int *count,
                          bool *isNull)
{
    if (size - *at < 4)
        return false;
    const quint32 length = qFromBigEndian<quint32>(data + *at);
    *at += 4;
    *bytes = data + *at;
    *isNull = length == 0xFFFFFFFFu;
    if (*isNull) {
        *count = 0;
        return true;
    }
    if (quint32(size - *at) < length)
        return false;
    *count = int(length);
    *at += int(length);
    return true;
}

// Calls packet(data, size) for each packet of a service frame's body (what
// follows the name): a 32-bit count and that many bytes each, the count
// 0xFFFFFFFF an empty packet. False if one runs past the end.
template<typename Handler>
bool forEachPacket(const char *body, int size, Handler packet)
{
    int at = 0;
    while (at < size) {
        const char *bytes;
        int count;
        bool isNull;
        if (!readByteArray(body, size, &at, &bytes, &count, &isNull))
            return false;
        packet(bytes, count);
    }
    return true;
}

} // namespace Protocol

#endif // PROTOCOL_H

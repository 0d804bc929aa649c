// SPDX-License-Identifier: BSD-3-Clause
#include "protocol.h"

#include <QtCore/qiodevice.h>

#include <QtCore/qdatastream.h>

namespace Protocol {

namespace {
// QDataStream's own container readers reserve whatever count the peer sends,
// so counts are checked against the bytes that are really there.
bool readCount(QDataStream &in, quint32 smallestItem, quint32 *count)
{
    in >> *count;
    // Each item takes at least smallestItem bytes, so a count that needs more than is left must be
    // false: 3 strings need 12 bytes and fail with 10 left. The product is taken in 64 bits, where
    // no 32-bit count can overflow it.
    const qint64 left = in.device()->bytesAvailable();
    return in.status() == QDataStream::Ok && qint64(*count) * smallestItem <= left;
}

bool readStringList(QDataStream &in, QStringList *list)
{
    quint32 count = 0;
    // An empty string still takes the 4 bytes of its length.
    if (!readCount(in, 4, &count))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        QString item;
        in >> item;
        if (in.status() != QDataStream::Ok)
            return false;
        list->append(item);
    }
    return true;
}

bool readDoubleList(QDataStream &in, QList<double> *list)
{
    quint32 count = 0;
    if (!readCount(in, 8, &count))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        double value = 0;
        in >> value;
        list->append(value);
    }
    // One check after the loop is enough, as QDataStream keeps its first error status.
    return in.status() == QDataStream::Ok;
}

void writeStringList(QDataStream &out, const QStringList &list)
{
    // A 32-bit count and then the items, the layout that readStringList() takes apart.
    out << quint32(list.size());
    for (const QString &item : list)
        out << item;
}
} // namespace

QByteArray clientHello(const QStringList &services, Frames frames)
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(helloStreamVersion);
    // The name addresses the server's control channel. The 0 after it is the operation, a hello,
    // where changeServices() writes 1.
    out << serverName() << qint32(0) << qint32(1);
    writeStringList(out, services);
    // The highest version is an offer; the server's hello names the one to use, which decode()
    // checks.
    out << qint32(highestStreamVersion) << (frames == SeveralMessagesAFrame);
    return payload;
}

QByteArray changeServices(const QStringList &services)
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(helloStreamVersion);
    out << serverName() << qint32(1);
    writeStringList(out, services);
    return payload;
}

QByteArray rulesRequest(const QByteArray &rules, quint32 extras, int streamVersion)
{
    QByteArray message;
    QDataStream out(&message, QIODevice::WriteOnly);
    out.setVersion(streamVersion);
    // This is the body of a message only: it still has to go through serviceMessage(), which puts
    // the service's name before it, and then be framed.
    out << QByteArray("REQUEST") << qint32(1) << rules << extras;
    return message;
}

QByteArray serviceMessage(const QString &service, const QByteArray &message, int streamVersion)
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(streamVersion);
    // The byte array is written with its length before it. Service "A" with a message of 3 bytes
    // makes 4 + 2 + 4 + 3 = 13 bytes.
    out << service << message;
    return payload;
}

// The name that starts the payload decides: the client's own name marks control traffic, any other
// is taken as a service. The kind is set only once the frame has been understood; on the ways out
// before that, error says what was wrong.
Incoming decode(const QByteArray &payload, int streamVersion)
{
    Incoming incoming;
    QDataStream in(payload);
    in.setVersion(streamVersion);
    QString name;
    in >> name;
    if (in.status() != QDataStream::Ok) {
        incoming.error = QStringLiteral("a frame of %1 bytes does not start with a name")
                                 .arg(payload.size());
        return incoming;
    }

    if (name == clientName()) {
        qint32 operation = -1;
        in >> operation;
        if (in.status() != QDataStream::Ok) {
            incoming.error = QStringLiteral("a control frame ends before its operation");
            return incoming;
        }
        if (operation != 0) {
            incoming.kind = Incoming::OtherControl;
            return incoming;
        }
        ServerHello &hello = incoming.hello;
        qint32 protocolVersion = 0;
        qint32 agreedVersion = 0;
        in >> protocolVersion;
        // Both lists are read through readCount(), so a false count ends here before anything is
        // reserved for it.
        if (in.status() != QDataStream::Ok || !readStringList(in, &hello.services)
            || !readDoubleList(in, &hello.versions)) {
            incoming.error = QStringLiteral("the server's hello is truncated or its lists "
                                            "run past the frame");
            return incoming;
        }
        in >> agreedVersion;
        if (in.status() != QDataStream::Ok) {
            incoming.error = QStringLiteral("the server's hello ends before its stream version");
            return incoming;
        }
        // Zero must not pass: DebugConnection takes an agreed version of 0 to mean that no hello
        // has come. The upper bound is the newest format this build of Qt can read.
        if (agreedVersion < 1 || agreedVersion > QDataStream::Qt_DefaultCompiledVersion) {
            incoming.error = QStringLiteral("the server's hello names stream version %1, "
                                            "which this client cannot read").arg(agreedVersion);
            return incoming;
        }
        hello.protocolVersion = protocolVersion;
        hello.streamVersion = agreedVersion;
        incoming.kind = Incoming::Hello;
        return incoming;
    }

    incoming.service = name;
    // The stream stands right behind the name, so its position is where the messages start: 6 for
    // a service called "A", 4 bytes of length and 2 of text.
    const int bodyStart = int(in.device()->pos());
    if (!forEachPacket(payload.constData() + bodyStart, payload.size() - bodyStart,
                       [&](const char *packet, int size) {
                           // Copied, so that the messages outlive the payload.
                           incoming.messages.append(QByteArray(packet, size));
                       })) {
        // Messages cut before the overrun stay in the list, but readFrames() delivers them only
        // for the kind Service, so none of this frame is emitted.
        incoming.error = serviceFrameOverrun(name);
        return incoming;
    }
    incoming.kind = Incoming::Service;
    return incoming;
}

QString serviceFrameOverrun(const QString &service)
{
    return QStringLiteral("a message for service \"%1\" runs past the end of its frame")
            .arg(service);
}

QByteArray encodedName(const QString &service)
{
    QByteArray name;
    QDataStream out(&name, QIODevice::WriteOnly);
    // These bytes are compared with the start of incoming frames, so they must be written just as
    // a sender writes the name, length included.
    out.setVersion(helloStreamVersion);
    out << service;
    return name;
}

} // namespace Protocol

// SPDX-License-Identifier: BSD-3-Clause
#include "messagecollector.h"

#include <QtTest/qtest.h>

#include <algorithm>

// Sorts the packets a debugging connection delivers into messages, process reports and errors, and
// lets a test wait for them. The handlers connected here fill the lists while the waiting methods
// run the event loop, so nothing arrives unless a test waits or runs that loop itself. Errors and
// the closed state are never reset, which makes a collector good for one connection: after an
// error each later wait fails too. A failed wait leaves its reason for problem().
MessageCollector::MessageCollector() : client({QStringLiteral("DebugMessages")})
{
    connect(&client, &DebugConnection::serviceMessage, this,
            [this](const QString &service, const QByteArray &packet) {
                ApplicationProcess process;
                DebugMessage message;
                QString error;
                if (service != QLatin1String("DebugMessages")) {
                    decodeErrors << QStringLiteral("a message for ") + service;
                } else if (decodeDebugMessage(packet, client.streamVersion(), &message, &error)) {
                    // Both lists grow together, so packetSizes()[i] belongs to messages()[i].
                    received.append(message);
                    sizes.append(packet.size());
                } else if (decodeApplicationProcess(packet.constData(), packet.size(), &process)) {
                    // Tried only once the packet has failed to decode as a message. It is kept
                    // apart, so it does not count towards waitForMessages().
                    processes.append(process);
                } else {
                    decodeErrors << QStringLiteral("undecodable packet %1: %2")
                                            .arg(QString::fromLatin1(packet.toHex()), error);
                }
            });
    connect(&client, &DebugConnection::failed, this,
            [this](DebugConnection::Failure, const QString &reason) {
                // Filed with the decoding errors because a filled list is what ends the waits
                // early.
                decodeErrors << QStringLiteral("connection failed: ") + reason;
            });
    connect(&client, &DebugConnection::closed, this, [this] { isClosed = true; });
}

bool MessageCollector::open(quint16 port)
{
    bool isOpen = false;
    // Connected before the attempt starts, so that the signal cannot be missed. The handler refers
    // to a local variable and must be disconnected before this method returns.
    const auto opened = connect(&client, &DebugConnection::opened, this, [&] { isOpen = true; });
    client.connectToHost(QStringLiteral("127.0.0.1"), port, 10000);
    // Ends at once if the connection fails.
    const bool hello = waitUntil([&] { return isOpen; }, 10000);
    disconnect(opened);
    if (!hello)
        waitProblem = QStringLiteral("no hello: ") + client.errorString();
    return hello;
}

bool MessageCollector::waitUntil(const std::function<bool()> &arrived, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!arrived() && decodeErrors.isEmpty() && !isClosed && !deadline.hasExpired())
        QTest::qWait(5);
    // Asked once more, because the awaited message and the close can arrive within the same
    // qWait(); that still counts as success. A decoding error outweighs the arrival.
    return arrived() && decodeErrors.isEmpty();
}

QString MessageCollector::closedNote() const
{
    return isClosed ? QStringLiteral(", then the connection closed") : QString();
}

bool MessageCollector::waitForMessages(int count, int timeoutMs)
{
    // The count covers everything since the collector was made: with 3 messages held, waiting for
    // 5 needs 2 more.
    if (waitUntil([&] { return received.size() >= count; }, timeoutMs))
        return true;
    waitProblem = QStringLiteral("%1 of %2 messages arrived%3")
                          .arg(received.size())
                          .arg(count)
                          .arg(closedNote());
    return false;
}

bool MessageCollector::waitForMessage(const std::function<bool(const DebugMessage &)> &matches,
                                      int timeoutMs, int first)
{
    const auto arrived = [&] {
        // The size check keeps the start of the search inside the list. With first = 4 and 4
        // messages nothing is searched; a fifth is the first one looked at.
        return received.size() > first
                && std::any_of(received.cbegin() + first, received.cend(), matches);
    };
    if (waitUntil(arrived, timeoutMs))
        return true;
    waitProblem = QStringLiteral("none of the %1 messages that arrived was the one awaited%2")
                          .arg(received.size())
                          .arg(closedNote());
    return false;
}

bool MessageCollector::waitForClose(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!isClosed && decodeErrors.isEmpty() && !deadline.hasExpired())
        QTest::qWait(5);
    // A connection that closed earlier succeeds at once, but not if anything failed to decode.
    if (isClosed && decodeErrors.isEmpty())
        return true;
    waitProblem = QStringLiteral("the connection did not close");
    return false;
}

QString MessageCollector::problem() const
{
    // The first few say what went wrong; the rest only how often.
    QStringList told = decodeErrors.mid(0, 3);
    // Five errors give three in full and "2 more like these".
    if (decodeErrors.size() > told.size())
        told << QStringLiteral("%1 more like these").arg(decodeErrors.size() - told.size());
    // Last comes the reason of the latest wait that failed; a later success does not clear it.
    return (told + QStringList{waitProblem}).join(QLatin1String("; "));
}

// SPDX-License-Identifier: BSD-3-Clause
#include "messagecollector.h"

#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

MessageCollector::MessageCollector() : client({QStringLiteral("DebugMessages")})
{
    connect(&client, &DebugConnection::serviceMessage, this,
            [this](const QString &service, const QByteArray &packet) {
                DebugMessage message;
                QString error;
                if (service != QLatin1String("DebugMessages"))
                    decodeErrors << QStringLiteral("a message for ") + service;
                else if (decodeDebugMessage(packet, client.streamVersion(), &message, &error))
                    received.append(message);
                else
                    decodeErrors << QStringLiteral("undecodable packet %1: %2")
                                            .arg(QString::fromLatin1(packet.toHex()), error);
            });
    connect(&client, &DebugConnection::failed, this,
            [this](DebugConnection::Failure, const QString &reason) {
                decodeErrors << QStringLiteral("connection failed: ") + reason;
            });
    connect(&client, &DebugConnection::closed, this, [this] { isClosed = true; });
}

bool MessageCollector::open(quint16 port)
{
    QSignalSpy opened(&client, &DebugConnection::opened);
    client.connectToHost(QStringLiteral("127.0.0.1"), port, 10000);
    if (!opened.wait(15000)) {
        waitProblem = QStringLiteral("no hello: ") + client.errorString();
        return false;
    }
    return true;
}

bool MessageCollector::waitForMessages(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (received.size() < count && decodeErrors.isEmpty() && !isClosed
           && !deadline.hasExpired())
        QTest::qWait(5);
    if (received.size() >= count && decodeErrors.isEmpty())
        return true;
    waitProblem = QStringLiteral("%1 of %2 messages arrived%3")
                          .arg(received.size())
                          .arg(count)
                          .arg(isClosed ? QStringLiteral(", then the connection closed")
                                        : QString());
    return false;
}

bool MessageCollector::waitForClose(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!isClosed && decodeErrors.isEmpty() && !deadline.hasExpired())
        QTest::qWait(5);
    if (isClosed && decodeErrors.isEmpty())
        return true;
    waitProblem = QStringLiteral("the connection did not close");
    return false;
}

QString MessageCollector::problem() const
{
    // The first few say what went wrong; the rest only how often.
    QStringList told = decodeErrors.mid(0, 3);
    if (decodeErrors.size() > told.size())
        told << QStringLiteral("%1 more like these").arg(decodeErrors.size() - told.size());
    return (told + QStringList{waitProblem}).join(QLatin1String("; "));
}

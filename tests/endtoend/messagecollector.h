// SPDX-License-Identifier: BSD-3-Clause
#ifndef MESSAGECOLLECTOR_H
#define MESSAGECOLLECTOR_H

#include <debugconnection.h>
#include <debugmessage.h>

#include <QtCore/qstringlist.h>
#include <QtCore/qvector.h>

#include <functional>

// A client that asks for DebugMessages and decodes what arrives. Whatever it
// cannot decode ends every wait at once, with the reason, so that a broken
// wire format fails a test in a moment rather than at its timeouts.
class MessageCollector : public QObject
{
    Q_OBJECT
public:
    MessageCollector();

    // Connects and waits for the hello; false with problem() set otherwise.
    bool open(quint16 port);
    // Waits until count messages have arrived; false, with problem() set,
    // on a decoding error, a closed connection or the timeout.
    bool waitForMessages(int count, int timeoutMs = 10000);
    // Waits, likewise, until a message that matches has arrived, as
    // messages()[first] or later.
    bool waitForMessage(const std::function<bool(const DebugMessage &)> &matches,
                        int timeoutMs = 10000, int first = 0);
    // Waits until the application closes the connection.
    bool waitForClose(int timeoutMs = 10000);

    DebugConnection &connection() { return client; }
    const QVector<DebugMessage> &messages() const { return received; }
    // The size of each message's packet, as it came.
    const QVector<int> &packetSizes() const { return sizes; }
    // The PROCESS packets that arrived, for a client that asked for them.
    const QVector<ApplicationProcess> &applicationProcesses() const { return processes; }
    QString problem() const;

private:
    // Waits until arrived() holds, ending early at anything that decides the
    // outcome otherwise: a decoding error or a closed connection.
    bool waitUntil(const std::function<bool()> &arrived, int timeoutMs);
    QString closedNote() const;

    DebugConnection client;
    QVector<DebugMessage> received;
    QVector<int> sizes;
    QVector<ApplicationProcess> processes;
    QStringList decodeErrors;
    bool isClosed = false;
    QString waitProblem;
};

#endif // MESSAGECOLLECTOR_H

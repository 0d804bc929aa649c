// SPDX-License-Identifier: BSD-3-Clause
#ifndef QCLIENTREQUEST_H
#define QCLIENTREQUEST_H

#include <QtCore/qbytearray.h>
#include <QtCore/qstring.h>

QT_BEGIN_NAMESPACE

// The one message a client may send the service: logging rules for the
// application to apply on the client's behalf, and what more it wants to
// know of each message. In the connection's QDataStream encoding: the byte
// array "REQUEST", the request's version (32-bit), the rules in
// QT_LOGGING_RULES syntax as UTF-8 (byte array; empty for none), and the
// extras (32-bit, the bits below). Whatever else a client sends is not a
// request.
struct QClientRequest
{
    static constexpr qint32 version = 1;
    // Far more than any set of rules a person writes, and small enough that
    // parsing them on the connector's thread takes no time to speak of.
    static constexpr int largestRules = 64 * 1024;

    enum Extra : quint32 {
        // The logging thread's id and QThread after each MESSAGE packet's
        // eight fields.
        ThreadOfEachMessage = 0x1,
        // A PROCESS packet: the process id (64-bit) and the application's
        // name (UTF-8 byte array).
        Process = 0x2,
    };

    enum Outcome { NotARequest, Refused, Accepted };
    Outcome outcome = NotARequest;
    QByteArray rules;
    quint32 extras = 0;
    // Why it was refused, as the client is told.
    QString refusal;

    static QClientRequest parse(const QByteArray &message, int streamVersion);
};

QT_END_NAMESPACE

#endif // QCLIENTREQUEST_H

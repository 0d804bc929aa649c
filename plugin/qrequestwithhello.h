// SPDX-License-Identifier: BSD-3-Clause
#ifndef QREQUESTWITHHELLO_H
#define QREQUESTWITHHELLO_H

#include <QtCore/qbytearray.h>
#include <QtCore/qstring.h>

QT_BEGIN_NAMESPACE

class QObject;

// A client that sends its request right behind its hello, in the same
// write, wants it in force for the first message logged for it. Qt's server
// reads a frame at a time and makes its services enabled while it reads the
// hello: the frame behind it is then still in the connection's buffer,
// where this reads it without taking it. On the connector's thread, as a
// hello enables the service.
class QRequestWithHello
{
public:
    // The message for service in the frame that follows the hello, if the
    // connection holds all of it; a null array otherwise.
    static QByteArray find(const QObject *connector, const QString &service, int streamVersion);
};

QT_END_NAMESPACE

#endif // QREQUESTWITHHELLO_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef UNREADBYTES_H
#define UNREADBYTES_H

#include <QtCore/qglobal.h>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

// What a client's connection holds that the client has not read: Qt's
// buffer, the kernel's receive queue, and over TCP also what the peer's
// kernel has yet to send on that connection (loopback only, where the
// peer's socket is this host's). -1 if the kernel would not say.
qint64 unreadBytes(QIODevice *device);

#endif // UNREADBYTES_H

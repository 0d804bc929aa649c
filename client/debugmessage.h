// SPDX-License-Identifier: BSD-3-Clause
#ifndef DEBUGMESSAGE_H
#define DEBUGMESSAGE_H

#include <QtCore/qbytearray.h>
#include <QtCore/qstring.h>

// One log message as the DebugMessages service sends it. The strings stay
// bytes, as they came: null apart from empty, and text not always UTF-8.
struct DebugMessage
{
    qint32 type = 0;
    QByteArray text;
    QByteArray file;
    qint32 line = 0;
    QByteArray function;
    QByteArray category;
    qint64 timestamp = 0;
};

// Bytes inside a packet, valid while the packet is: null apart from empty,
// as the packet says. A decoded one points into its packet even when null.
struct ByteView
{
    const char *data = nullptr;
    int size = 0;
    bool isNull = true;

    QByteArray toByteArray() const { return isNull ? QByteArray() : QByteArray(data, size); }
};

// A message decoded in place, its strings pointing into the packet: for a
// client that must keep up with millions a second and copies nothing.
struct DebugMessageView
{
    qint32 type = 0;
    ByteView text;
    ByteView file;
    qint32 line = 0;
    ByteView function;
    ByteView category;
    qint64 timestamp = 0;
};

// Decodes one MESSAGE packet; on failure error names what was wrong.
bool decodeDebugMessage(const QByteArray &packet, int streamVersion, DebugMessage *message,
                        QString *error);
// The same in place. Every stream version from Qt 4.0 on writes these
// fields the same way.
bool decodeDebugMessage(const char *packet, int size, DebugMessageView *message,
                        QString *error);

#endif // DEBUGMESSAGE_H

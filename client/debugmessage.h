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
    // For a client that asked for them: the logging thread's system id and
    // its QThread, after the eight fields.
    bool hasThread = false;
    qint64 threadId = 0;
    quint64 threadObject = 0;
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
    bool hasThread = false;
    qint64 threadId = 0;
    quint64 threadObject = 0;
};

// The application's process, for a client that asked for it: a PROCESS
// packet, the byte array "PROCESS", the process id and the application's
// name as UTF-8.
struct ApplicationProcess
{
    qint64 id = 0;
    QByteArray name;
};

// Decodes one MESSAGE packet; on failure error names what was wrong.
bool decodeDebugMessage(const QByteArray &packet, int streamVersion, DebugMessage *message,
                        QString *error);
// The same in place. Every stream version from Qt 4.0 on writes these
// fields the same way.
bool decodeDebugMessage(const char *packet, int size, DebugMessageView *message,
                        QString *error);
// False, and nothing read, unless the packet is a whole PROCESS packet.
bool decodeApplicationProcess(const char *packet, int size, ApplicationProcess *process);

#endif // DEBUGMESSAGE_H

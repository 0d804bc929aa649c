// SPDX-License-Identifier: BSD-3-Clause
#ifndef QMESSAGEPACKETWRITER_H
#define QMESSAGEPACKETWRITER_H

#include <QtCore/qbytearray.h>
#include <QtCore/qlogging.h>
#include <QtCore/qstring.h>

QT_BEGIN_NAMESPACE

// Writes one message's MESSAGE packet with plain stores into memory, byte
// for byte what QStreamPacket holds after its eight fields have been
// written through it at the same stream version, the text's UTF-8 included
// (as QString::toUtf8 makes it). Writing through the stream costs a trip
// through QIODevice for each of its thirteen writes and a QByteArray for the
// text; here the packet is measured first, so that it can be written
// straight into memory of exactly its size.
class QMessagePacketWriter
{
public:
    // The logging thread, for a client that asked for it: its id as the
    // system knows it (what Qt's %{threadid} prints) and its QThread (what
    // %{qthreadptr} prints), two 64-bit fields after the eight, so that a
    // reader of the eight alone reads the packet as it would without them.
    struct Thread
    {
        qint64 id;
        quint64 object;
    };
    static constexpr qsizetype threadFieldsSize = 16;

    // The strings are read again by write(): they must outlive the writer,
    // as must the thread, if given.
    QMessagePacketWriter(int streamVersion, QtMsgType type, const QMessageLogContext &context,
                         const QString &text, qint64 timestamp, const Thread *thread = nullptr);

    qsizetype size() const { return packetSize; }
    // Whether the packet ends in the thread's fields: without its last
    // threadFieldsSize bytes it is the packet of the eight alone.
    bool hasThread() const { return thread != nullptr; }
    // Writes size() bytes from out on and returns the end.
    char *write(char *out) const;
    QByteArray toByteArray() const;

private:
    struct ContextString
    {
        const char *data;
        qsizetype size;
    };
    static ContextString measured(const char *string);
    char *writeNullable(char *out, const char *data, qsizetype size) const;

    const int streamVersion;
    const qint32 type;
    const qint32 line;
    const qint64 timestamp;
    const QString &text;
    const Thread *const thread;
    ContextString file;
    ContextString function;
    ContextString category;
    // How many of the text's units, from its start, are ASCII: written
    // without being looked at again.
    qsizetype asciiPrefix;
    qsizetype textSize;
    qsizetype packetSize;
};

QT_END_NAMESPACE

#endif // QMESSAGEPACKETWRITER_H

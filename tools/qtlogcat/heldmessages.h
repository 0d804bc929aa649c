// SPDX-License-Identifier: BSD-3-Clause
#ifndef HELDMESSAGES_H
#define HELDMESSAGES_H

#include <QtCore/qbytearray.h>
#include <QtCore/qvector.h>

// Packets kept back, in the order they came, until it is known whether
// they are the application's history: copied into one buffer, since a
// history of megabytes holds a great many small messages.
class HeldMessages
{
public:
    struct Packet
    {
        const char *data;
        int size;
        // When it arrived, in nanoseconds since the epoch, or -1.
        qint64 receivedNs;
    };

    void append(const char *packet, int size, qint64 receivedNs);
    int count() const { return int(packets.size()); }
    // Valid until the next append() or clear().
    Packet at(int index) const;
    void clear();

private:
    struct Place
    {
        int offset;
        int size;
        qint64 receivedNs;
    };
    QByteArray bytes;
    QVector<Place> packets;
};

#endif // HELDMESSAGES_H

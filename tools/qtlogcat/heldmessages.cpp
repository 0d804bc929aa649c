// SPDX-License-Identifier: BSD-3-Clause
#include "heldmessages.h"

void HeldMessages::append(const char *packet, int size, qint64 receivedNs)
{
    packets.append(Place{int(bytes.size()), size, receivedNs});
    bytes.append(packet, size);
}

HeldMessages::Packet HeldMessages::at(int index) const
{
    const Place &place = packets.at(index);
    return Packet{bytes.constData() + place.offset, place.size, place.receivedNs};
}

void HeldMessages::clear()
{
    // A run's history is let go with it, not kept as capacity for the next.
    bytes = QByteArray();
    packets = QVector<Place>();
}

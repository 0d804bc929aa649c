// SPDX-License-Identifier: BSD-3-Clause
#ifndef QLASTPACKETHOLD_H
#define QLASTPACKETHOLD_H

#include <QtCore/qmutex.h>

#include <atomic>
#include <limits>

QT_BEGIN_NAMESPACE

// Where the take stops while a last packet (a fatal message's) holds it:
// from its queuing while the call that queued it is in progress, and a
// moment after that call has returned. A process that aborts right after
// the call (as Qt does after a fatal message's handler returns) sees
// nothing follow it; one that goes on sees everything, a moment later.
class QLastPacketHold
{
public:
    // Where the take is held while no last packet holds it.
    static constexpr quint64 noEnd = std::numeric_limits<quint64>::max();
    // How long what follows waits once the call has returned.
    static constexpr int graceMs = 100;

    // As a last packet ending at end is queued, before any thread can take
    // it: packets that other threads queue meanwhile get offsets past it.
    void hold(quint64 end);
    // As a call that queued one returns: whether it was the last such call
    // in progress, and the hold is to be released after the grace.
    bool callEnded();
    // Once the grace is over: whether the hold is released, which no call
    // that queued a last packet meanwhile lets happen.
    bool release();
    // No take goes past this offset.
    quint64 end() const { return heldEnd.load(); }

private:
    alignas(64) std::atomic<quint64> heldEnd{noEnd};
    // Under mutex: the calls that queued a last packet and have not
    // returned.
    QMutex mutex;
    int inProgress = 0;
};

QT_END_NAMESPACE

#endif // QLASTPACKETHOLD_H

// SPDX-License-Identifier: BSD-3-Clause
#include "qlastpackethold.h"
#include "mutexlocker.h"

// Counts the calls still holding a last packet and keeps the furthest end among them, changing
// both under one mutex.
QT_BEGIN_NAMESPACE

void QLastPacketHold::hold(quint64 end)
{
    MutexLocker locker(&mutex);
    const quint64 held = heldEnd.load();
    // noEnd is the largest value, so qMax() alone would never replace it.
    heldEnd = held == noEnd ? end : qMax(held, end);
    ++inProgress;
}

bool QLastPacketHold::callEnded()
{
    MutexLocker locker(&mutex);
    return inProgress > 0 && --inProgress == 0;
}

bool QLastPacketHold::release()
{
    MutexLocker locker(&mutex);
    // Another call queued a last packet meanwhile.
    if (inProgress > 0)
        return false;
    heldEnd = noEnd;
    return true;
}

QT_END_NAMESPACE

// SPDX-License-Identifier: BSD-3-Clause
#ifndef HELDSINKLOCK_H
#define HELDSINKLOCK_H

#include <qsinklock.h>

// A sink lock held for a test's whole function, as the hand-over's
// consumer holds it, for the calls of a unit that take its token.
struct HeldSinkLock
{
    QMutex mutex;
    QSinkLock lock{&mutex};
    const QSinkHeld &held() const { return lock.held(); }
};

#endif // HELDSINKLOCK_H

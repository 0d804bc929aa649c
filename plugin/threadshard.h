// SPDX-License-Identifier: BSD-3-Clause
#ifndef THREADSHARD_H
#define THREADSHARD_H

#include <QtCore/qglobal.h>

QT_BEGIN_NAMESPACE

// Data that every logging thread writes is kept in slots, one per thread as
// far as they go, each on a cache line of its own, so that threads logging
// at once do not contend for one line.
constexpr int threadShardCount = 64;

// This thread's slot, the same for the thread's whole life.
int threadShard();

QT_END_NAMESPACE

#endif // THREADSHARD_H

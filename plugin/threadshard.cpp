// SPDX-License-Identifier: BSD-3-Clause
#include "threadshard.h"

#include <atomic>

QT_BEGIN_NAMESPACE

int threadShard()
{
    static std::atomic<int> nextShard{0};
    // Initialized by a constant, so that reading it needs no guard.
    thread_local int shard = -1;
    if (shard < 0)
        shard = nextShard++ % threadShardCount;
    return shard;
}

QT_END_NAMESPACE

// SPDX-License-Identifier: BSD-3-Clause
#include "threadshard.h"

#include <atomic>

QT_BEGIN_NAMESPACE

int threadShard()
{
    static std::atomic<int> nextShard{0};
    thread_local const int shard = nextShard++ % threadShardCount;
    return shard;
}

QT_END_NAMESPACE

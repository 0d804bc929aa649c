// SPDX-License-Identifier: BSD-3-Clause
#include "qforwardingsnapshot.h"

#include <QtCore/qthread.h>

#include <cstring>
#include <type_traits>

QT_BEGIN_NAMESPACE

namespace {
using TimerWords = quint64[2];
static_assert(std::is_trivially_copyable<QElapsedTimer>::value
                      && sizeof(QElapsedTimer) == sizeof(TimerWords),
              "a QElapsedTimer is copied as two words");
} // namespace

QForwardingSnapshot::QForwardingSnapshot()
{
    publish({nullptr, QElapsedTimer()});
}

// A sequence lock whose data are atomics themselves: the acquire loads keep
// the second look at the sequence after them, the release stores keep the
// odd sequence before them, so a reader that saw any part of a change sees
// the sequence moved and tries again.
QForwardingSnapshot::Values QForwardingSnapshot::load() const
{
    for (;;) {
        const quint32 before = sequence.load(std::memory_order_acquire);
        if ((before & 1) == 0) {
            Values values{previousHandler.load(std::memory_order_acquire), QElapsedTimer()};
            const TimerWords words = {elapsedTimer[0].load(std::memory_order_acquire),
                                      elapsedTimer[1].load(std::memory_order_acquire)};
            if (sequence.load(std::memory_order_relaxed) == before) {
                std::memcpy(static_cast<void *>(&values.elapsedTimer), words, sizeof words);
                return values;
            }
        }
        QThread::yieldCurrentThread();
    }
}

void QForwardingSnapshot::beginChange()
{
    const quint32 current = sequence.load(std::memory_order_relaxed);
    if ((current & 1) == 0)
        sequence.store(current + 1, std::memory_order_relaxed);
}

void QForwardingSnapshot::publish(const Values &values)
{
    beginChange();
    TimerWords words;
    std::memcpy(words, static_cast<const void *>(&values.elapsedTimer), sizeof words);
    previousHandler.store(values.previousHandler, std::memory_order_release);
    elapsedTimer[0].store(words[0], std::memory_order_release);
    elapsedTimer[1].store(words[1], std::memory_order_release);
    sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

QT_END_NAMESPACE

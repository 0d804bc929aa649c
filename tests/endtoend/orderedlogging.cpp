// SPDX-License-Identifier: BSD-3-Clause
#include "orderedlogging.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qlogging.h>
#include <QtCore/qsemaphore.h>
#include <QtCore/qthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {
void logStep(const char *scenario, int repetition, int step)
{
    for (int m = 0; m < orderedMessagesPerStep; ++m)
        QMessageLogger("order.cpp", step, "logStep", "host.order")
                .warning("%s %d %d", scenario, repetition, step);
}

// A worker logs and ends; the thread that joins it logs next.
void join(int first, int repetitions)
{
    for (int r = first; r < first + repetitions; ++r) {
        std::thread worker([r] {
            logStep("join", r, 0);
        });
        worker.join();
        logStep("join", r, 1);
    }
}

// Threads take turns through one mutex, round robin: each logs its step
// while it holds the mutex, then hands the turn on. A repetition is steps
// turns, so that the turn passes in both directions between two threads.
void chain(const char *scenario, int threads, int steps, int first, int repetitions)
{
    std::mutex mutex;
    int turn = 0; // repetition * steps + step
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int mine = t; mine < repetitions * steps; mine += threads) {
                // Spinning on the mutex, not waiting on a condition: the
                // turns follow one another as closely as a lock allows.
                for (;;) {
                    {
                        const std::lock_guard<std::mutex> locker(mutex);
                        if (turn == mine) {
                            logStep(scenario, first + mine / steps, mine % steps);
                            ++turn;
                            break;
                        }
                    }
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
}

// Step 0 is logged, then published through an atomic flag that another
// thread spins on before it logs step 1.
void atomicFlag(int first, int repetitions)
{
    std::atomic<int> published{-1};
    std::atomic<int> consumed{-1};
    std::thread reader([&] {
        for (int r = 0; r < repetitions; ++r) {
            while (published.load(std::memory_order_acquire) < r)
                std::this_thread::yield();
            logStep("atomic", first + r, 1);
            consumed.store(r, std::memory_order_release);
        }
    });
    for (int r = 0; r < repetitions; ++r) {
        logStep("atomic", first + r, 0);
        published.store(r, std::memory_order_release);
        while (consumed.load(std::memory_order_acquire) < r)
            std::this_thread::yield();
    }
    reader.join();
}

// Step 0 on a worker, which then queues a call to an object in another
// thread's event loop; that call logs step 1.
void queuedSignal(int first, int repetitions)
{
    QThread receiverThread;
    receiverThread.start();
    QObject receiver;
    receiver.moveToThread(&receiverThread);
    QSemaphore done;
    std::thread worker([&] {
        for (int r = first; r < first + repetitions; ++r) {
            logStep("signal", r, 0);
            QMetaObject::invokeMethod(&receiver, [r, &done] {
                logStep("signal", r, 1);
                done.release();
            }, Qt::QueuedConnection);
        }
    });
    worker.join();
    done.acquire(repetitions);
    receiverThread.quit();
    receiverThread.wait();
}
} // namespace

bool logOrdered(const QByteArray &scenario, int repetitions, int first)
{
    if (scenario == "join")
        join(first, repetitions);
    else if (scenario == "mutex")
        chain("mutex", 2, 3, first, repetitions);
    else if (scenario == "chain")
        chain("chain", 8, 9, first, repetitions);
    else if (scenario == "atomic")
        atomicFlag(first, repetitions);
    else if (scenario == "signal")
        queuedSignal(first, repetitions);
    else
        return false;
    return true;
}

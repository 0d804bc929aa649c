// SPDX-License-Identifier: BSD-3-Clause
#ifndef TIMEDLOGGING_H
#define TIMEDLOGGING_H

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qlogging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

// The thread counts whose calls a benchmark compares.
constexpr int threadCounts[] = {1, 2, 4, 8};

// The same clock in the application and in the client that reads it.
inline qint64 monotonicNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// The application's own handler while a benchmark times its calls: one
// that did work would put its cost, not the plugin's, in every figure.
inline void doNothing(QtMsgType, const QMessageLogContext &, const QString &) {}

// A call as an application makes it: a file path, function and category,
// and 47 characters of text.
inline void logOne()
{
    QMessageLogger("/home/dev/app/src/renderer/scenegraph.cpp", 214,
                   "void SceneGraph::render(const Frame &)", "app.renderer")
            .warning("Frame 1841 rendered in 16.7 ms, 3 draws skipped");
}

// Nanoseconds for every thread to make perThread calls, started together.
inline qint64 timeLogging(int threads, int perThread)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            ++ready;
            while (!go)
                std::this_thread::yield();
            for (int m = 0; m < perThread; ++m)
                logOne();
        });
    }
    while (ready < threads)
        std::this_thread::yield();
    QElapsedTimer clock;
    clock.start();
    go = true;
    for (std::thread &worker : workers)
        worker.join();
    return clock.nsecsElapsed();
}

// Two ways of making the same calls, timed in alternating rounds: the best
// round of each, and every round as "first/second" ns a call.
struct PairedRounds
{
    void add(qint64 firstNs, qint64 secondNs, int calls)
    {
        first = std::min(first, firstNs);
        second = std::min(second, secondNs);
        rounds += ' ' + std::to_string(firstNs / calls) + '/' + std::to_string(secondNs / calls);
    }

    qint64 first = std::numeric_limits<qint64>::max();
    qint64 second = std::numeric_limits<qint64>::max();
    std::string rounds;
};

// Threads make calls flat out, call(thread's index) each, for as long as
// wait() takes on the calling thread: the calls made.
template <typename Wait, typename Call>
qint64 logWhile(int threads, Wait wait, Call call)
{
    std::atomic<bool> stop{false};
    std::atomic<qint64> logged{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
        loggers.emplace_back([&, t] {
            qint64 mine = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                call(t);
                ++mine;
            }
            logged += mine;
        });
    }
    wait();
    stop = true;
    for (std::thread &logger : loggers)
        logger.join();
    return logged;
}

#endif // TIMEDLOGGING_H

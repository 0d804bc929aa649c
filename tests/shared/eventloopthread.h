// SPDX-License-Identifier: BSD-3-Clause
#ifndef EVENTLOOPTHREAD_H
#define EVENTLOOPTHREAD_H

#include <QtCore/qeventloop.h>
#include <QtCore/qthread.h>

#include <future>
#include <thread>

// A standard thread that Qt adopts and that runs an event loop, rather than
// a QThread: joining it waits until it is gone, where QThread::wait()
// returns while the thread still runs its exit, which LeakSanitizer's check
// at the process's end can trip over; and ThreadSanitizer sees the join.
// What was left to the thread's end, such as a deleteLater(), Qt carries out
// as it ends, provided the application still exists.
class EventLoopThread
{
public:
    EventLoopThread()
    {
        std::promise<QThread *> started;
        thread = std::thread([&started] {
            QEventLoop loop;
            started.set_value(QThread::currentThread());
            loop.exec();
        });
        adopted = started.get_future().get();
    }
    ~EventLoopThread() { stop(); }

    QThread *qThread() const { return adopted; }

    void stop()
    {
        if (!thread.joinable())
            return;
        // Also ends a loop that has not started yet.
        adopted->quit();
        thread.join();
    }

private:
    Q_DISABLE_COPY(EventLoopThread)
    std::thread thread;
    QThread *adopted = nullptr;
};

#endif // EVENTLOOPTHREAD_H

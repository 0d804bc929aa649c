// SPDX-License-Identifier: BSD-3-Clause
#ifndef JOININGTHREAD_H
#define JOININGTHREAD_H

#include <thread>
#include <utility>

// A standard thread that is joined when it goes, so that a test function
// left early by a failed check still joins it: a std::thread destroyed
// while joinable ends the process, and the test functions after it never
// run. Standard threads rather than Qt's: ThreadSanitizer sees them joined.
class JoiningThread
{
public:
    JoiningThread() = default;
    template<typename Function>
    explicit JoiningThread(Function &&function) : thread(std::forward<Function>(function))
    {
    }
    JoiningThread(JoiningThread &&) = default;
    JoiningThread &operator=(JoiningThread &&other)
    {
        join();
        thread = std::move(other.thread);
        return *this;
    }
    ~JoiningThread() { join(); }

    void join()
    {
        if (thread.joinable())
            thread.join();
    }

private:
    std::thread thread;
};

#endif // JOININGTHREAD_H

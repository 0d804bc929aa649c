// SPDX-License-Identifier: BSD-3-Clause
#ifndef STDERRTODEVNULL_H
#define STDERRTODEVNULL_H

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Qt's default handler writes to standard error; for as long as this lives,
// that goes to /dev/null, which stands for a terminal nobody waits on.
class StderrToDevNull
{
public:
    StderrToDevNull()
    {
        std::fflush(stderr);
        dup2(devNull, STDERR_FILENO);
    }
    ~StderrToDevNull()
    {
        std::fflush(stderr);
        dup2(savedStderr, STDERR_FILENO);
        close(devNull);
        close(savedStderr);
    }
    StderrToDevNull(const StderrToDevNull &) = delete;
    StderrToDevNull &operator=(const StderrToDevNull &) = delete;

private:
    const int savedStderr = dup(STDERR_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
};

#endif // STDERRTODEVNULL_H

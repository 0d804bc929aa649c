// SPDX-License-Identifier: BSD-3-Clause
#include "boundprocess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

// Has the child run bindToParent() before exec, through a modifier in Qt 6 and an override in Qt
// 5, given the pid read at construction.
BoundProcess::BoundProcess(QObject *parent) : QProcess(parent), starter(getpid())
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const pid_t parentProcess = starter;
    setChildProcessModifier([parentProcess] { bindToParent(parentProcess); });
#endif
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void BoundProcess::setupChildProcess()
{
    bindToParent(starter);
}
#endif

// The signal is requested before the parent is checked, so a parent that ends between the two
// still takes the child with it.
void BoundProcess::bindToParent(pid_t parent)
{
    // Only what is safe between fork and exec: system calls.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
}

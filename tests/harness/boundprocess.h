// SPDX-License-Identifier: BSD-3-Clause
#ifndef BOUNDPROCESS_H
#define BOUNDPROCESS_H

#include <QtCore/qprocess.h>

#include <sys/types.h>

// A child process that ends with the process that started it, however that
// one ends: a test killed by its time limit, by CTest or by SIGKILL leaves
// no test host waiting for a client or flooding at several cores. The
// kernel sends the child SIGKILL as its parent goes; a parent that went
// before the child could ask for it is seen as another parent, and the
// child ends at once. The signal comes when the thread that started the
// child ends, so start it from a thread that lives as long as the test.
// It reaches this child alone, not the processes it starts in turn.
class BoundProcess : public QProcess
{
public:
    explicit BoundProcess(QObject *parent = nullptr);

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override;
#endif

private:
    // In the child, between fork and exec.
    static void bindToParent(pid_t parent);

    const pid_t starter;
};

#endif // BOUNDPROCESS_H

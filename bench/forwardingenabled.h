// SPDX-License-Identifier: BSD-3-Clause
#ifndef FORWARDINGENABLED_H
#define FORWARDINGENABLED_H

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qlogging.h>
#include <QtCore/qthread.h>

// The service is enabled on the connector's thread soon after the client's
// hello: waits until its handler has replaced the application's own, or
// for timeoutMs (false).
inline bool waitUntilForwarding(QtMessageHandler applicationHandler, int timeoutMs = 10000)
{
    QElapsedTimer waiting;
    waiting.start();
    for (;;) {
        const QtMessageHandler current = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(current);
        if (current != applicationHandler)
            return true;
        if (waiting.elapsed() > timeoutMs)
            return false;
        QThread::msleep(1);
    }
}

#endif // FORWARDINGENABLED_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef QFORWARDINGSNAPSHOT_H
#define QFORWARDINGSNAPSHOT_H

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qlogging.h>

#include <atomic>

QT_BEGIN_NAMESPACE

// What every forwarded message reads, the handler to chain to and the time
// base of its timestamp, published so that logging threads read it without
// a lock and without writing to memory they share. A reader never sees half
// of a change: while one is being made it waits for its end, a few stores
// away. A writer never waits for readers. Writers take turns under a lock
// of their own.
class alignas(64) QForwardingSnapshot
{
public:
    struct Values
    {
        QtMessageHandler previousHandler;
        QElapsedTimer elapsedTimer;
    };

    QForwardingSnapshot();

    Values load() const;
    // From here until publish(), readers wait: for a change that must be in
    // place before anyone reads on (the installation of our handler).
    void beginChange();
    void publish(const Values &values);

private:
    Q_DISABLE_COPY(QForwardingSnapshot)
    // Odd while a change is being made.
    std::atomic<quint32> sequence{0};
    std::atomic<QtMessageHandler> previousHandler{nullptr};
    // The timer's bytes; it is trivially copyable, and has no atomic form.
    std::atomic<quint64> elapsedTimer[2];
};

QT_END_NAMESPACE

#endif // QFORWARDINGSNAPSHOT_H

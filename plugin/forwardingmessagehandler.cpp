// SPDX-License-Identifier: BSD-3-Clause
#include "forwardingmessagehandler.h"
#include "qdebugmessageserviceimpl.h"
#include "threadshard.h"

#include <private/qqmldebugconnector_p.h>

#include <QtCore/qscopedvaluerollback.h>
#include <QtCore/qscopeguard.h>
#include <QtCore/qthread.h>

#include <atomic>

#include <sys/syscall.h>
#include <unistd.h>

QT_BEGIN_NAMESPACE

namespace {
// Outlives every service, so that a message arriving after the connector or
// the service is gone (a handler installed over ours may still chain to us)
// still reaches the handler that was in force before ours.
std::atomic<QtMessageHandler> displacedHandler{nullptr};

// The connector hands a service out from the moment its base class has
// registered it, before our constructor has run, until its base class is
// destroyed, after our destructor has run. Only the service between the
// two is used: the one marked ready. Calls that could use it are counted,
// and its destructor unmarks it and waits for them. Both are sequentially
// consistent: either a call sees the mark gone, or the destructor sees the
// call and waits for it. The count is spread over cache lines by thread, so
// that logging threads do not contend for one.
struct alignas(64) CallCount
{
    std::atomic<int> calls{0};
};
CallCount callsUsingService[threadShardCount];
std::atomic<const QQmlDebugService *> readyService{nullptr};

struct ThisThread
{
    // Asked once: the id is a system call, and Qt finds the thread's
    // QThread, which stays the same for the thread's life, through several
    // lookups of its own.
    const QMessagePacketWriter::Thread &identity()
    {
        if (!known.id)
            known = {qint64(syscall(SYS_gettid)), quint64(quintptr(QThread::currentThread()))};
        return known;
    }

    bool forwarding = false;
    // Whether this thread's call is counted right now.
    bool counted = false;
    QMessagePacketWriter::Thread known{0, 0};
};

// Not inlined: a call looks its thread's storage up once, where the
// compiler would look it up again after each call that the handler makes.
Q_NEVER_INLINE ThisThread *thisThread()
{
    thread_local ThisThread state;
    return &state;
}

CallCount &callsOfThisThread()
{
    return callsUsingService[threadShard()];
}

void waitForCallsUsingService()
{
    for (CallCount &shard : callsUsingService) {
        // A service destroyed from inside a call on this thread must not
        // wait for that call.
        const int ownCall = thisThread()->counted && &shard == &callsOfThisThread() ? 1 : 0;
        while (shard.calls.load() > ownCall)
            QThread::yieldCurrentThread();
    }
}

// Runs use on the service registered with the connector, counted so that
// the service cannot be destroyed meanwhile; false when there is none.
template<typename Use>
bool withRegisteredService(ThisThread *thread, Use use)
{
    CallCount &count = callsOfThisThread();
    count.calls.fetch_add(1);
    thread->counted = true;
    QQmlDebugConnector *connector = QQmlDebugConnector::instance();
    QQmlDebugService *service = connector ? connector->service(QDebugMessageServiceImpl::s_key)
                                          : nullptr;
    // Compared before the cast: a service that is not ready is not yet, or
    // no longer, one of ours.
    const bool found = service && service == readyService.load();
    if (found)
        use(static_cast<QDebugMessageServiceImpl *>(service));
    thread->counted = false;
    count.calls.fetch_sub(1);
    return found;
}
} // namespace

QtMessageHandler rememberDisplacedHandler(QtMessageHandler handler)
{
    // Chaining to ours would end at once, in the guard against re-entry.
    if (handler == forwardingMessageHandler)
        return displacedHandler.load(std::memory_order_acquire);
    displacedHandler.store(handler, std::memory_order_release);
    return handler;
}

void serviceReady(const QQmlDebugService *service)
{
    readyService.store(service);
}

void retireService(const QQmlDebugService *service)
{
    const QQmlDebugService *expected = service;
    readyService.compare_exchange_strong(expected, nullptr);
    waitForCallsUsingService();
}

void forwardingMessageHandler(QtMsgType type, const QMessageLogContext &context,
                              const QString &text)
{
    // Only a handler that we chain to, chaining back to us, gets here: the
    // message has reached it already, and going on would never end.
    ThisThread *const thread = thisThread();
    if (thread->forwarding)
        return;
    const QScopedValueRollback<bool> forwarding(thread->forwarding, true);

    QtMessageHandler chained = nullptr;
    // The count is released before chaining, so that a slow or blocking
    // previous handler never holds up the destruction of the service.
    const bool sent = withRegisteredService(thread, [&](QDebugMessageServiceImpl *service) {
        chained = service->sendPacket(type, context, text, thread->identity());
    });
    if (!sent)
        chained = displacedHandler.load(std::memory_order_acquire);
    // However the call ends, by returning or by unwinding, what was queued
    // after a fatal message may follow it from then on.
    const auto end = qScopeGuard([thread, type] {
        if (type == QtFatalMsg) {
            withRegisteredService(thread,
                                  [](QDebugMessageServiceImpl *service) { service->fatalCallEnded(); });
        }
    });
    if (chained)
        chained(type, context, text);
}

QMessagePacketWriter::Thread loggingThread()
{
    return thisThread()->identity();
}

void handOverAtExit()
{
    withRegisteredService(thisThread(),
                          [](QDebugMessageServiceImpl *service) { service->handOverBeforeExit(); });
}

QT_END_NAMESPACE

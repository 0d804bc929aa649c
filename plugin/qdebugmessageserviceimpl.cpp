// SPDX-License-Identifier: BSD-3-Clause
#include "qdebugmessageserviceimpl.h"
#include "forwardingmessagehandler.h"

#include <qstreampacket.h>

#include <private/qqmldebugconnector_p.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

QT_BEGIN_NAMESPACE

namespace {
// QMutexLocker on stateMutex. Qt is not built with ThreadSanitizer, so it
// cannot see the mutex being taken and released; in such a build this tells
// it, and otherwise it adds nothing.
class StateLocker
{
public:
    explicit StateLocker(QMutex *mutex) : locker(mutex)
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(mutex);
#endif
    }
    ~StateLocker()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(locker.mutex());
#endif
    }

private:
    Q_DISABLE_COPY(StateLocker)
    QMutexLocker locker;
};

// A context string, measured once: its size goes into the packet's
// capacity and into the packet itself.
struct ContextString
{
    explicit ContextString(const char *string)
        : data(string), size(string ? uint(qstrlen(string)) : 0u)
    {
    }
    int encodedSize() const { return 4 + int(size); }

    const char *data;
    uint size;
};

// Writes the string exactly as a QByteArray made from it would be written,
// without making one: even QByteArray::fromRawData allocates.
QDataStream &operator<<(QDataStream &stream, const ContextString &string)
{
    if (string.data)
        return stream.writeBytes(string.data, string.size);
    return stream << QByteArray();
}
} // namespace

QDebugMessageServiceImpl::QDebugMessageServiceImpl(QObject *parent)
    : QDebugMessageService(2.0f, parent)
{
    // Emitted once the base class has taken us off the connector.
    connect(this, &QObject::destroyed, [] { forgetRetiredService(); });

    StateLocker locker(&stateMutex);
    elapsedTimer.start();
    if (state() == Enabled)
        installForwardingHandler();
}

QDebugMessageServiceImpl::~QDebugMessageServiceImpl()
{
    // The connector still hands us out until our base class is destroyed;
    // from here on the handler passes us over.
    retireService(this);
    StateLocker locker(&stateMutex);
    if (lastState == Enabled)
        restorePreviousHandler();
}

void QDebugMessageServiceImpl::stateChanged(State newState)
{
    StateLocker locker(&stateMutex);
    if (newState == Enabled && lastState != Enabled)
        installForwardingHandler();
    else if (newState != Enabled && lastState == Enabled)
        restorePreviousHandler();
    lastState = newState;
}

void QDebugMessageServiceImpl::synchronizeTime(const QElapsedTimer &otherTimer)
{
    StateLocker locker(&stateMutex);
    elapsedTimer = otherTimer;
}

void QDebugMessageServiceImpl::installForwardingHandler()
{
    previousHandler = qInstallMessageHandler(forwardingMessageHandler);
    rememberDisplacedHandler(previousHandler);
    lastState = Enabled;
}

void QDebugMessageServiceImpl::restorePreviousHandler()
{
    const QtMessageHandler current = qInstallMessageHandler(previousHandler);
    // Another party installed its handler over ours meanwhile: it stays.
    if (current != forwardingMessageHandler)
        qInstallMessageHandler(current);
}

void QDebugMessageServiceImpl::forwardMessage(QtMsgType type, const QMessageLogContext &context,
                                              const QString &text)
{
    if (const QtMessageHandler chained = sendPacket(type, context, text))
        chained(type, context, text);
}

QtMessageHandler QDebugMessageServiceImpl::sendPacket(QtMsgType type,
                                                      const QMessageLogContext &context,
                                                      const QString &text)
{
    QtMessageHandler chained;
    QElapsedTimer timeBase;
    {
        // Only two copies: whatever runs under the lock must not log, and
        // every logging thread passes through it. The clock is read outside,
        // on the time base copied here, so the timestamp is still measured
        // wholly on one time base.
        StateLocker locker(&stateMutex);
        chained = previousHandler;
        timeBase = elapsedTimer;
    }
    const qint64 timestamp = timeBase.nsecsElapsed();

    const QByteArray utf8 = text.toUtf8();
    static const QByteArray tag = QByteArrayLiteral("MESSAGE");

    const ContextString file(context.file);
    const ContextString function(context.function);
    const ContextString category(context.category);

    QStreamPacket packet(QQmlDebugConnector::dataStreamVersion());
    // Sized exactly, so the buffer is allocated once.
    packet.reserve(4 + tag.size() + 4 + 4 + utf8.size() + file.encodedSize() + 4
                   + function.encodedSize() + category.encodedSize() + 8);
    packet << tag << qint32(type) << utf8 << file << qint32(context.line) << function
           << category << timestamp;
    emit messageToClient(name(), packet.data());
    return chained;
}

QT_END_NAMESPACE

// SPDX-License-Identifier: BSD-3-Clause
#ifndef QINPROCESSCONNECTOR_H
#define QINPROCESSCONNECTOR_H

#include <eventloopthread.h>

#include <private/qqmldebugconnector_p.h>

#include <QtCore/qhash.h>
#include <QtCore/qmutex.h>

#include <atomic>
#include <memory>
#include <vector>

QT_BEGIN_NAMESPACE

// A debug connector with no transport, for tests and benchmarks in one
// process: it registers services as Qt's server does and leaves their state
// to the caller. What services send goes to a receiver that does nothing;
// callers connect their own. With QINPROCESSCONNECTOR_OWN_THREAD set it
// lives in a thread of its own, as Qt's server does, and receives there.
class QInProcessConnector : public QQmlDebugConnector
{
    Q_OBJECT
public:
    QInProcessConnector();
    ~QInProcessConnector() override;

    bool blockingMode() const override { return false; }
    QQmlDebugService *service(const QString &name) const override;
    void addEngine(QJSEngine *) override {}
    void removeEngine(QJSEngine *) override {}
    bool hasEngine(QJSEngine *) const override { return false; }
    bool addService(const QString &name, QQmlDebugService *service) override;
    bool removeService(const QString &name) override;
    bool open(const QVariantHash &) override { return true; }

private slots:
    void discard(const QString &, const QByteArray &) {}

private:
    using Services = QHash<QString, QQmlDebugService *>;
    void publish(const Services &next);
    static void stopOwnThread();

    // Tests destroy services while other threads log and look them up, and
    // benchmarks look up from many threads: lookups read a published table
    // without a lock; changes publish a new one, and old tables are kept
    // until the connector goes, since a lookup may still be reading one.
    std::atomic<const Services *> current;
    std::vector<std::unique_ptr<const Services>> published;
    QMutex changeMutex;
    std::unique_ptr<EventLoopThread> ownThread;
};

QT_END_NAMESPACE

#endif // QINPROCESSCONNECTOR_H

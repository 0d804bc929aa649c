// SPDX-License-Identifier: BSD-3-Clause
#ifndef QBENCHCONNECTOR_H
#define QBENCHCONNECTOR_H

#include <private/qqmldebugconnector_p.h>

#include <QtCore/qhash.h>

QT_BEGIN_NAMESPACE

// Registers services like Qt's server does and enables each one at once;
// what they send goes to a receiver that does nothing.
class QBenchConnector : public QQmlDebugConnector
{
    Q_OBJECT
public:
    bool blockingMode() const override { return false; }
    QQmlDebugService *service(const QString &name) const override;
    void addEngine(QJSEngine *) override {}
    void removeEngine(QJSEngine *) override {}
    bool hasEngine(QJSEngine *) const override { return false; }
    bool addService(const QString &name, QQmlDebugService *service) override;
    bool removeService(const QString &name) override;
    bool open(const QVariantHash &) override { return true; }

private:
    void discard(const QString &, const QByteArray &) {}

    QHash<QString, QQmlDebugService *> services;
};

QT_END_NAMESPACE

#endif // QBENCHCONNECTOR_H

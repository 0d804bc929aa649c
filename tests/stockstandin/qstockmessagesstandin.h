// SPDX-License-Identifier: BSD-3-Clause
#ifndef QSTOCKMESSAGESSTANDIN_H
#define QSTOCKMESSAGESSTANDIN_H

#include <private/qqmldebugserviceinterfaces_p.h>

QT_BEGIN_NAMESPACE

// Serves DebugMessages as a plugin other than ours would: it forwards none of
// the application's messages, and greets each client that enables it with one
// message of its own, category "stockstandin", which ours never sends.
class QStockMessagesStandIn : public QDebugMessageService
{
    Q_OBJECT
public:
    explicit QStockMessagesStandIn(QObject *parent);

    void synchronizeTime(const QElapsedTimer &) override {}

protected:
    void stateChanged(State state) override;
};

QT_END_NAMESPACE

#endif // QSTOCKMESSAGESSTANDIN_H

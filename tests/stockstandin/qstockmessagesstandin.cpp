// SPDX-License-Identifier: BSD-3-Clause
#include "qstockmessagesstandin.h"

#include <QtCore/qbuffer.h>
#include <QtCore/qdatastream.h>

#include <private/qqmldebugconnector_p.h>

// Sends the client one fixed message each time the service enters Enabled, with its fields in the
// order of a MESSAGE packet, so that a receiver can tell by the text who served it.
QT_BEGIN_NAMESPACE

QStockMessagesStandIn::QStockMessagesStandIn(QObject *parent)
    : QDebugMessageService(2, parent)
{
}

void QStockMessagesStandIn::stateChanged(State state)
{
    if (state != Enabled)
        return;
    QByteArray packet;
    QDataStream stream(&packet, QIODevice::WriteOnly);
    // Set before the first field, since the version decides how fields are encoded.
    stream.setVersion(QQmlDebugConnector::dataStreamVersion());
    stream << QByteArray("MESSAGE") << qint32(QtInfoMsg)
           << QByteArray("served by the stand-in for Qt's own messages plugin") << QByteArray()
           << qint32(0) << QByteArray() << QByteArray("stockstandin") << qint64(0);
    emit messageToClient(name(), packet);
}

QT_END_NAMESPACE

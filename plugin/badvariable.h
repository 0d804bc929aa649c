// SPDX-License-Identifier: BSD-3-Clause
#ifndef BADVARIABLE_H
#define BADVARIABLE_H

#include <QtCore/qbytearray.h>

QT_BEGIN_NAMESPACE

// Reports on standard error that variable held value, which is not what it
// takes: what it takes and what happens instead. Written directly: through
// Qt's logging it would reach the very handler it is about. The value is
// shown only as far as it cannot drive a terminal.
void reportBadVariable(const char *variable, const QByteArray &value, const char *instead);

QT_END_NAMESPACE

#endif // BADVARIABLE_H

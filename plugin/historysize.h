// SPDX-License-Identifier: BSD-3-Clause
#ifndef HISTORYSIZE_H
#define HISTORYSIZE_H

#include <QtCore/qbytearray.h>

QT_BEGIN_NAMESPACE

// An application that starts without waiting for a client may keep its
// recent log for the one that comes later, if it asks for it.
constexpr const char historyVariable[] = "QT_DEBUGMESSAGES_HISTORY";
// Large enough for minutes of a busy application's log, small enough that
// no one loses the memory of a device to a typo.
constexpr qint64 largestHistory = 64 * 1024 * 1024;

// The bytes that a value such as "4M" or "512K" (binary units) gives; 0 for
// none or empty, and -1 for a value that is no size or is over the largest.
qint64 parseHistorySize(const QByteArray &value);

// The size that the application's environment asks for. A value that is no
// size is reported on standard error once in the process's life, and gives
// no history.
qint64 historySizeFromEnvironment();

QT_END_NAMESPACE

#endif // HISTORYSIZE_H

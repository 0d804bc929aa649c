// SPDX-License-Identifier: BSD-3-Clause
#ifndef QMLDEBUGGINGENABLER_H
#define QMLDEBUGGINGENABLER_H

#include <QtQml/qqmldebug.h>

// Enables QML debugging for as long as it lives, before the first engine:
// Qt 6.4 deprecates constructing QQmlDebuggingEnabler for a class that does
// the same.
#if QT_VERSION >= QT_VERSION_CHECK(6, 4, 0)
using QmlDebuggingEnabler = QQmlTriviallyDestructibleDebuggingEnabler;
#else
using QmlDebuggingEnabler = QQmlDebuggingEnabler;
#endif

#endif // QMLDEBUGGINGENABLER_H

// SPDX-License-Identifier: BSD-3-Clause
#ifndef TEXTESCAPING_H
#define TEXTESCAPING_H

#include <QtCore/qbytearray.h>

// Control characters escaped (\n, \r, \xNN, and \\ for a backslash), so
// that a message always takes one line of output.
QByteArray escapedText(const QByteArray &text);

#endif // TEXTESCAPING_H

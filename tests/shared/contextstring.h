// SPDX-License-Identifier: BSD-3-Clause
#ifndef CONTEXTSTRING_H
#define CONTEXTSTRING_H

#include <QtCore/qbytearray.h>

// A string of a QMessageLogContext that a test holds as a byte array: a
// null array stands for the null pointer Qt passes where it knows none.
inline const char *orNull(const QByteArray &bytes)
{
    return bytes.isNull() ? nullptr : bytes.constData();
}

#endif // CONTEXTSTRING_H

// SPDX-License-Identifier: BSD-3-Clause
#include "textescaping.h"

#include <QtCore/qstring.h>

QByteArray escapedText(const QByteArray &text)
{
    QByteArray result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = uchar(c);
        if (c == '\n')
            result += "\\n";
        else if (c == '\r')
            result += "\\r";
        else if (c == '\\')
            result += "\\\\";
        else if (byte < 0x20 && c != '\t')
            result += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        else
            result += c;
    }
    return result;
}

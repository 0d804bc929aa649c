// SPDX-License-Identifier: BSD-3-Clause
#include "historysize.h"

#include "badvariable.h"

#include <atomic>

// Turns an environment variable's text into a byte count. The parser marks a bad value with -1,
// which the environment reader reports and turns into 0.
QT_BEGIN_NAMESPACE

qint64 parseHistorySize(const QByteArray &value)
{
    if (value.isEmpty())
        return 0;
    QByteArray digits = value;
    qint64 unit = 1;
    switch (value.back()) {
    case 'K':
    case 'k':
        unit = 1024;
        digits.chop(1);
        break;
    case 'M':
    case 'm':
        unit = 1024 * 1024;
        digits.chop(1);
        break;
    }
    // Digits only: no sign, no blank, no base prefix for toLongLong to read.
    if (digits.isEmpty() || digits.size() > 12)
        return -1;
    for (const char c : qAsConst(digits)) {
        if (c < '0' || c > '9')
            return -1;
    }
    // At most twelve digits times 1024 * 1024 stays below 2^60, so the product cannot overflow
    // before the limit is checked: 64M gives 67108864, 65M gives -1.
    const qint64 size = digits.toLongLong() * unit;
    return size <= largestHistory ? size : -1;
}

qint64 historySizeFromEnvironment()
{
    const QByteArray value = qgetenv(historyVariable);
    const qint64 size = parseHistorySize(value);
    if (size >= 0)
        return size;
    static std::atomic<bool> reported{false};
    // Of several threads that get here at once, exchange gives false to just one.
    if (!reported.exchange(true)) {
        reportBadVariable(historyVariable, value,
                          "is not a size such as 4M (at most 64M); the history stays off");
    }
    return 0;
}

QT_END_NAMESPACE

// SPDX-License-Identifier: BSD-3-Clause
#include "badvariable.h"

#include <unistd.h>

// Builds the whole report line in memory, then hands it to standard error in one write call.
QT_BEGIN_NAMESPACE

void reportBadVariable(const char *variable, const QByteArray &value, const char *instead)
{
    QByteArray shown;
    // Bytes outside printable ASCII, tabs and UTF-8 bytes included, become one '?' each.
    for (const char c : value.left(64))
        shown += c >= ' ' && c <= '~' ? c : '?';
    QByteArray line("DebugMessages: ");
    line.append(variable).append("=\"").append(shown).append("\" ").append(instead).append('\n');
    const ssize_t written = ::write(STDERR_FILENO, line.constData(), size_t(line.size()));
    Q_UNUSED(written)
}

QT_END_NAMESPACE

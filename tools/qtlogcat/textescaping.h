// SPDX-License-Identifier: BSD-3-Clause
#ifndef TEXTESCAPING_H
#define TEXTESCAPING_H

#include "outputbuffer.h"

#include <QtCore/qbytearray.h>

// What of a text is written as an escape (\n, \r, \xNN, \uNNNN) instead of
// as itself. Printable text, backslashes included, is always left alone.
enum class Escaping {
    // Nothing: the bytes as they are.
    None,
    // What could drive a terminal: ESC, C1 and the other C0 controls but
    // newline and tab.
    Terminal,
    // Also newline, DEL and the line and paragraph separators U+2028 and
    // U+2029, so that a message keeps to one line.
    OneLine,
};

// Appends text to out with the escapes asked for. A byte that is not part
// of valid UTF-8 is escaped as \xNN in the two escaping modes, since a lone
// byte of 0x80 to 0x9f is itself a C1 control to some terminals.
void appendEscaped(OutputBuffer *out, const char *text, int size, Escaping escaping);
QByteArray escaped(const QByteArray &text, Escaping escaping);

bool isValidUtf8(const char *text, int size);

// How many bytes from text on are printable ASCII (0x20 to 0x7e), but for
// quote and backslash if jsonSpecials: the run that needs no look at all.
int plainAsciiRun(const char *text, int size, bool jsonSpecials = false);
// The same run, copied to to as it is read: to must have room for size
// bytes, and those past the run may be written too.
int copyPlainAscii(char *to, const char *text, int size, bool jsonSpecials = false);

#endif // TEXTESCAPING_H

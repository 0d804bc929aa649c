// SPDX-License-Identifier: BSD-3-Clause
#include "historynotice.h"

#include <cstring>

namespace {
// Reads the decimal digits at *at, at least one, moving past them; false
// if there are none or the number does not fit.
bool readNumber(const char **at, const char *end, quint64 *value)
{
    const char *start = *at;
    quint64 number = 0;
    const char *p = start;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        // The builtins return true on overflow, so a number above 18446744073709551615 is refused
        // instead of wrapping round.
        if (__builtin_mul_overflow(number, quint64(10), &number)
            || __builtin_add_overflow(number, quint64(*p - '0'), &number))
            return false;
    }
    if (p == start)
        return false;
    *at = p;
    *value = number;
    return true;
}

// N counts the literal's closing zero: "debugmessages" has N = 14, and 13 bytes are compared.
template<int N>
bool isExactly(const ByteView &bytes, const char (&literal)[N])
{
    return !bytes.isNull && bytes.size == N - 1 && memcmp(bytes.data, literal, N - 1) == 0;
}

template<int N>
bool skip(const char **at, const char *end, const char (&literal)[N])
{
    // The length is checked first, so memcmp() stays inside the text. On a mismatch the position
    // does not move.
    if (end - *at < N - 1 || memcmp(*at, literal, N - 1) != 0)
        return false;
    *at += N - 1;
    return true;
}
} // namespace

bool decodeHistoryNotice(const DebugMessageView &message, HistoryNotice *notice)
{
    if (message.type != QtInfoMsg || !isExactly(message.category, "debugmessages"))
        return false;
    const char *at = message.text.data;
    const char *const end = at + message.text.size;
    HistoryNotice told;
    // Text and numbers must follow in this order and use up the whole message. "the 120 messages
    // above" and "5 older ones" give messages 120 and overwritten 5; a single character more at
    // the end fails.
    if (!skip(&at, end, "DebugMessages: the ") || !readNumber(&at, end, &told.messages)
        || !skip(&at, end, " messages above were logged before this client connected; ")
        || !readNumber(&at, end, &told.overwritten)
        || !skip(&at, end, " older ones were overwritten") || at != end)
        return false;
    *notice = told;
    return true;
}

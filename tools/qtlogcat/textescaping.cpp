// SPDX-License-Identifier: BSD-3-Clause
#include "textescaping.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
const char hexDigits[] = "0123456789abcdef";

void appendByteEscape(OutputBuffer *out, uchar byte)
{
    switch (byte) {
    case '\n': out->appendLiteral("\\n"); return;
    case '\r': out->appendLiteral("\\r"); return;
    default: break;
    }
    const char escape[] = {'\\', 'x', hexDigits[byte >> 4], hexDigits[byte & 0xf]};
    out->append(escape, int(sizeof(escape)));
}

void appendCodePointEscape(OutputBuffer *out, char32_t codePoint)
{
    const char escape[] = {'\\', 'u', hexDigits[(codePoint >> 12) & 0xf],
                           hexDigits[(codePoint >> 8) & 0xf], hexDigits[(codePoint >> 4) & 0xf],
                           hexDigits[codePoint & 0xf]};
    out->append(escape, int(sizeof(escape)));
}

bool escapesAscii(uchar byte, Escaping escaping)
{
    if (byte == '\t')
        return false;
    if (byte == '\n')
        return escaping == Escaping::OneLine;
    if (byte == 0x7f)
        return escaping == Escaping::OneLine;
    return byte < 0x20;
}

// The length of the valid UTF-8 sequence at p (at most end - p bytes), with
// its code point, or 0 if it is not valid: overlong forms, surrogates and
// values above U+10FFFF are not.
int decodeUtf8(const uchar *p, const uchar *end, char32_t *codePoint)
{
    const uchar lead = *p;
    int length;
    char32_t value;
    char32_t smallest;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, value = lead & 0x1f, smallest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, value = lead & 0x0f, smallest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (end - p < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3f);
    }
    if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    *codePoint = value;
    return length;
}
} // namespace

namespace {
constexpr quint64 ones = 0x0101010101010101ull;
constexpr quint64 highs = 0x8080808080808080ull;

// The high bit of each byte of w that ends a plain run: below 0x20, above
// 0x7e, or quote and backslash if jsonSpecials. A borrow or carry can mark
// a byte above a marked one, never below it: the lowest mark is exact.
quint64 specialBytes(quint64 w, bool jsonSpecials)
{
    const auto hasZero = [](quint64 v) { return (v - ones) & ~v & highs; };
    quint64 special = ((w - 0x20 * ones) | (w + 0x01 * ones) | w) & highs;
    if (jsonSpecials)
        special |= hasZero(w ^ (0x22 * ones)) | hasZero(w ^ (0x5c * ones));
    return special;
}

#if defined(__SSE2__)
// The same for sixteen bytes, as a mask of one bit a byte.
int specialBytes(__m128i bytes, bool jsonSpecials)
{
    const __m128i below = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    // Compared as signed, a byte with the high bit set is below 0x20 too.
    __m128i special = _mm_or_si128(_mm_cmplt_epi8(bytes, below), _mm_cmpeq_epi8(bytes, del));
    if (jsonSpecials)
        special = _mm_or_si128(special,
                               _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                            _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(special);
}
#endif

// The run of plain ASCII from text on, copied to to as it is read where
// Copy is true: a field is mostly one such run, and scanning it, then
// copying it, read it twice and called memcpy for every field of millions
// of lines a second. Whole blocks are read and stored, the last one
// overlapping the one before rather than ending byte by byte: so bytes past
// the run are stored too, but none past size.
template<bool Copy>
int scanPlainAscii(char *to, const char *text, int size, bool jsonSpecials)
{
    int at = 0;
#if defined(__SSE2__)
    // Sixteen at a time where the processor has SSE2, as every x86-64 has,
    // and the place of the first special byte at once.
    if (size >= 16) {
        for (;;) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at));
            if (Copy)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(to + at), bytes);
            if (const int found = specialBytes(bytes, jsonSpecials))
                return at + __builtin_ctz(unsigned(found));
            if (at + 16 == size)
                return size;
            // What the last block shares with the one before is plain.
            at = qMin(at + 16, size - 16);
        }
    }
#endif
    // Eight at a time, the same way.
    if (size >= 8) {
        for (;;) {
            quint64 w;
            memcpy(&w, text + at, 8);
            if (Copy)
                memcpy(to + at, &w, 8);
            if (const quint64 found = specialBytes(w, jsonSpecials))
                return at + __builtin_ctzll(found) / 8;
            if (at + 8 == size)
                return size;
            at = qMin(at + 8, size - 8);
        }
    }
    for (; at < size; ++at) {
        const auto byte = uchar(text[at]);
        if (byte < 0x20 || byte > 0x7e || (jsonSpecials && (byte == '"' || byte == '\\')))
            break;
        if (Copy)
            to[at] = char(byte);
    }
    return at;
}
} // namespace

int plainAsciiRun(const char *text, int size, bool jsonSpecials)
{
    return scanPlainAscii<false>(nullptr, text, size, jsonSpecials);
}

int copyPlainAscii(char *to, const char *text, int size, bool jsonSpecials)
{
    return scanPlainAscii<true>(to, text, size, jsonSpecials);
}

void appendEscaped(OutputBuffer *out, const char *text, int size, Escaping escaping)
{
    if (escaping == Escaping::None) {
        out->reserve(size);
        out->append(text, size);
        return;
    }
    // At most four bytes for each byte escaped: \xNN for one, \uNNNN for
    // two or three. The text may be a peer's frame, and the buffer never
    // shrinks.
    out->reserve(4 * size);
    const auto *p = reinterpret_cast<const uchar *>(text);
    const auto *const end = p + size;
    while (p != end) {
        // Runs that need no escape are copied as they are read.
        const int plain = copyPlainAscii(out->end(), reinterpret_cast<const char *>(p),
                                         int(end - p));
        out->setEnd(out->end() + plain);
        p += plain;
        if (p == end)
            break;
        const uchar byte = *p;
        if (byte < 0x80) {
            if (escapesAscii(byte, escaping))
                appendByteEscape(out, byte);
            else
                out->append(char(byte));
            ++p;
            continue;
        }
        char32_t codePoint = 0;
        const int length = decodeUtf8(p, end, &codePoint);
        if (length == 0) {
            appendByteEscape(out, byte);
            ++p;
            continue;
        }
        const bool control = codePoint <= 0x9f
                || (escaping == Escaping::OneLine && (codePoint == 0x2028 || codePoint == 0x2029));
        if (control)
            appendCodePointEscape(out, codePoint);
        else
            out->append(reinterpret_cast<const char *>(p), length);
        p += length;
    }
}

QByteArray escaped(const QByteArray &text, Escaping escaping)
{
    if (escaping == Escaping::None)
        return text;
    OutputBuffer result;
    appendEscaped(&result, text.constData(), text.size(), escaping);
    // Null stays null: Qt's formatter tells a null context string apart.
    return text.isNull() ? QByteArray() : result.toByteArray();
}

bool isValidUtf8(const char *text, int size)
{
    const auto *p = reinterpret_cast<const uchar *>(text);
    const auto *const end = p + size;
    while (p != end) {
        p += plainAsciiRun(reinterpret_cast<const char *>(p), int(end - p));
        if (p == end)
            break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        char32_t codePoint;
        const int length = decodeUtf8(p, end, &codePoint);
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}

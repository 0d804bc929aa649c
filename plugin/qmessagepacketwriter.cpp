// SPDX-License-Identifier: BSD-3-Clause
#include "qmessagepacketwriter.h"

#include <QtCore/qalgorithms.h>
#include <QtCore/qdatastream.h>
#include <QtCore/qendian.h>

#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

QT_BEGIN_NAMESPACE

namespace {
// The tag as QDataStream writes a byte array: its size, then its bytes.
constexpr char sizedTag[] = "\0\0\0\7MESSAGE";
constexpr qsizetype sizedTagSize = sizeof(sizedTag) - 1;

char *put32(char *out, quint32 value)
{
    qToBigEndian(value, out);
    return out + 4;
}

char *put64(char *out, qint64 value)
{
    qToBigEndian(value, out);
    return out + 8;
}

const ushort *unitsOf(const QString &text)
{
    // Not utf16(), which may copy a string made with fromRawData.
    return reinterpret_cast<const ushort *>(text.constData());
}

#if defined(__SSE2__)
__m128i load8(const ushort *src)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
}

bool allAscii(__m128i units)
{
    const __m128i nonAsciiBits = _mm_set1_epi16(short(0xff80));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, nonAsciiBits),
                                             _mm_setzero_si128()))
            == 0xffff;
}
#endif

// The first unit from src on that is not ASCII, or end. Log texts are
// nearly always ASCII: sixteen units at a time, and the exact place looked
// for only where there is one that is not.
const ushort *endOfAscii(const ushort *src, const ushort *end)
{
#if defined(__SSE2__)
    for (; end - src >= 16; src += 16) {
        if (!allAscii(_mm_or_si128(load8(src), load8(src + 8))))
            break;
    }
    for (; end - src >= 8; src += 8) {
        if (!allAscii(load8(src)))
            break;
    }
#endif
    while (src != end && *src < 0x80)
        ++src;
    return src;
}

// The units from src to end, all ASCII, as bytes.
char *narrow(char *out, const ushort *src, const ushort *end)
{
#if defined(__SSE2__)
    const qsizetype count = end - src;
    for (; end - src >= 16; src += 16, out += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                         _mm_packus_epi16(load8(src), load8(src + 8)));
    }
    if (end - src >= 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(load8(src), load8(src)));
        src += 8;
        out += 8;
    }
    // The last few as the last eight again, over bytes already written with
    // the same values, rather than one at a time.
    if (src != end && count >= 8) {
        out += end - src;
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out - 8),
                         _mm_packus_epi16(load8(end - 8), load8(end - 8)));
        return out;
    }
#endif
    while (src != end)
        *out++ = char(*src++);
    return out;
}

// The character that starts at src and moves src past it. A surrogate that
// is not half of a pair becomes '?', as QString::toUtf8 turns it.
char32_t decode(const ushort *&src, const ushort *end)
{
    const ushort unit = *src++;
    if (!QChar::isSurrogate(unit))
        return unit;
    if (QChar::isHighSurrogate(unit) && src != end && QChar::isLowSurrogate(*src))
        return QChar::surrogateToUcs4(unit, *src++);
    return u'?';
}

int utf8Size(char32_t character)
{
    return character < 0x80 ? 1 : character < 0x800 ? 2 : character < 0x10000 ? 3 : 4;
}

char *encode(char *out, char32_t character)
{
    if (character < 0x80) {
        *out++ = char(character);
    } else if (character < 0x800) {
        *out++ = char(0xc0 | (character >> 6));
        *out++ = char(0x80 | (character & 0x3f));
    } else if (character < 0x10000) {
        *out++ = char(0xe0 | (character >> 12));
        *out++ = char(0x80 | ((character >> 6) & 0x3f));
        *out++ = char(0x80 | (character & 0x3f));
    } else {
        *out++ = char(0xf0 | (character >> 18));
        *out++ = char(0x80 | ((character >> 12) & 0x3f));
        *out++ = char(0x80 | ((character >> 6) & 0x3f));
        *out++ = char(0x80 | (character & 0x3f));
    }
    return out;
}

qsizetype utf8Size(const ushort *src, const ushort *end)
{
    qsizetype size = 0;
    while (src != end) {
        const ushort *ascii = endOfAscii(src, end);
        size += ascii - src;
        src = ascii;
        if (src != end)
            size += utf8Size(decode(src, end));
    }
    return size;
}

char *writeUtf8(char *out, const ushort *src, const ushort *end)
{
    while (src != end) {
        const ushort *ascii = endOfAscii(src, end);
        out = narrow(out, src, ascii);
        src = ascii;
        if (src != end)
            out = encode(out, decode(src, end));
    }
    return out;
}
} // namespace

QMessagePacketWriter::QMessagePacketWriter(int streamVersion, QtMsgType type,
                                           const QMessageLogContext &context, const QString &text,
                                           qint64 timestamp, const Thread *thread)
    : streamVersion(streamVersion),
      type(type),
      line(context.line),
      timestamp(timestamp),
      text(text),
      thread(thread),
      file(measured(context.file)),
      function(measured(context.function)),
      category(measured(context.category)),
      asciiPrefix(endOfAscii(unitsOf(text), unitsOf(text) + text.size()) - unitsOf(text)),
      textSize(asciiPrefix + utf8Size(unitsOf(text) + asciiPrefix, unitsOf(text) + text.size()))
{
    packetSize = sizedTagSize + 4 + 4 + textSize + 4 + file.size + 4 + 4 + function.size + 4
            + category.size + 8 + (thread ? threadFieldsSize : 0);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // The packet becomes a QByteArray wherever it is queued: fail as
    // QByteArray itself fails for a size it cannot hold.
    if (packetSize > std::numeric_limits<int>::max())
        qBadAlloc();
#endif
}

QMessagePacketWriter::ContextString QMessagePacketWriter::measured(const char *string)
{
    return {string, string ? qsizetype(std::strlen(string)) : 0};
}

// A byte array as QDataStream writes a QByteArray: a null one is a count of
// its own from version 6 on, and an empty one before.
char *QMessagePacketWriter::writeNullable(char *out, const char *data, qsizetype size) const
{
    if (!data)
        return put32(out, streamVersion >= QDataStream::Qt_3_3 ? 0xffffffffu : 0u);
    out = put32(out, quint32(size));
    if (size > 0)
        std::memcpy(out, data, size_t(size));
    return out + size;
}

char *QMessagePacketWriter::write(char *out) const
{
    std::memcpy(out, sizedTag, sizedTagSize);
    out = put32(out + sizedTagSize, quint32(type));
    if (text.isNull()) {
        out = writeNullable(out, nullptr, 0);
    } else {
        out = put32(out, quint32(textSize));
        const ushort *units = unitsOf(text);
        out = narrow(out, units, units + asciiPrefix);
        out = writeUtf8(out, units + asciiPrefix, units + text.size());
    }
    out = writeNullable(out, file.data, file.size);
    out = put32(out, quint32(line));
    out = writeNullable(out, function.data, function.size);
    out = writeNullable(out, category.data, category.size);
    out = put64(out, timestamp);
    if (thread)
        out = put64(put64(out, thread->id), qint64(thread->object));
    return out;
}

QByteArray QMessagePacketWriter::toByteArray() const
{
    QByteArray packet(packetSize, Qt::Uninitialized);
    write(packet.data());
    return packet;
}

QT_END_NAMESPACE

// SPDX-License-Identifier: BSD-3-Clause
#ifndef OUTPUTBUFFER_H
#define OUTPUTBUFFER_H

#include <QtCore/qbytearray.h>

#include <cstring>

// Writes through a pointer of the caller's, which the compiler keeps in a
// register, for a run of writes that OutputBuffer::reserve() has made room
// for; each returns the pointer past what it wrote.
inline char *put(char *at, const char *bytes, int size)
{
    memcpy(at, bytes, size_t(size));
    return at + size;
}
inline char *put(char *at, const QByteArray &bytes)
{
    return put(at, bytes.constData(), bytes.size());
}
template<int N>
char *putLiteral(char *at, const char (&literal)[N])
{
    return put(at, literal, N - 1);
}
// The decimal digits of value: at most 20 bytes. Written in place, two at a
// time, once their count is known: a JSON line has half a dozen numbers, and
// a loop of divisions into a buffer, then a copy, was much of its cost.
inline char *putNumber(char *at, qint64 value)
{
    static const char pairs[] = "00010203040506070809101112131415161718192021222324"
                                "25262728293031323334353637383940414243444546474849"
                                "50515253545556575859606162636465666768697071727374"
                                "75767778798081828384858687888990919293949596979899";
    quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    if (value < 0)
        *at++ = '-';
    static const quint64 powers[] = {
            1ull, 10ull, 100ull, 1000ull, 10000ull,
            100000ull, 1000000ull, 10000000ull, 100000000ull, 1000000000ull,
            10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull,
            100000000000000ull, 1000000000000000ull, 10000000000000000ull,
            100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull};
    // The digits of 2 to the bits, by log10(2) as 1233 / 4096, and one
    // more where the number reaches the next power of ten.
    const int bits = 64 - __builtin_clzll(magnitude | 1);
    const int below = (bits * 1233) >> 12;
    const int count = below + ((magnitude | 1) >= powers[below]);
    char *const end = at + count;
    char *digit = end;
    while (magnitude >= 100) {
        const auto pair = unsigned(magnitude % 100) * 2;
        magnitude /= 100;
        *--digit = pairs[pair + 1];
        *--digit = pairs[pair];
    }
    if (magnitude >= 10) {
        *--digit = pairs[magnitude * 2 + 1];
        *--digit = pairs[magnitude * 2];
    } else {
        *--digit = char('0' + magnitude);
    }
    return end;
}
// 0x and the lower-case hexadecimal digits of value, as Qt writes a
// pointer: at most 18 bytes.
inline char *putPointer(char *at, quint64 value)
{
    static const char hex[] = "0123456789abcdef";
    *at++ = '0';
    *at++ = 'x';
    char *const end = at + (64 - __builtin_clzll(value | 1) + 3) / 4;
    for (char *digit = end; digit != at; value >>= 4)
        *--digit = hex[value & 0xf];
    return end;
}

// Bytes on their way to the output, appended without a check each, since
// qtlogcat must write millions of messages a second: whoever appends makes
// room first, with reserve(), for as much as it may append.
class OutputBuffer
{
public:
    OutputBuffer() = default;
    // A copy would share the storage, and write through start into both.
    Q_DISABLE_COPY_MOVE(OutputBuffer)

    void reserve(int more)
    {
        if (capacity - used < more)
            grow(more);
    }
    void append(const char *bytes, int size)
    {
        memcpy(start + used, bytes, size_t(size));
        used += size;
    }
    void append(char c) { start[used++] = c; }
    void append(const QByteArray &bytes) { append(bytes.constData(), bytes.size()); }
    template<int N>
    void appendLiteral(const char (&literal)[N])
    {
        append(literal, N - 1);
    }
    // Appends the decimal digits of value.
    void appendNumber(qint64 value) { setEnd(putNumber(end(), value)); }

    // Where the next byte goes, and, after writes with put(), where they
    // ended.
    char *end() { return start + used; }
    void setEnd(char *at) { used = int(at - start); }

    const char *data() const { return start; }
    int size() const { return used; }
    bool isEmpty() const { return used == 0; }
    void clear() { used = 0; }
    QByteArray toByteArray() const { return QByteArray(start, used); }

private:
    void grow(int more)
    {
        storage.resize(qMax(2 * capacity, used + more + 4096));
        start = storage.data();
        capacity = storage.size();
    }

    QByteArray storage;
    char *start = nullptr;
    int capacity = 0;
    int used = 0;
};

#endif // OUTPUTBUFFER_H

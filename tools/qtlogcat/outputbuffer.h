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
// The decimal digits of value: at most 20 bytes.
inline char *putNumber(char *at, qint64 value)
{
    char digits[24];
    int first = int(sizeof(digits));
    quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    do {
        digits[--first] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[--first] = '-';
    return put(at, digits + first, int(sizeof(digits)) - first);
}
// 0x and the lower-case hexadecimal digits of value, as Qt writes a
// pointer: at most 18 bytes.
inline char *putPointer(char *at, quint64 value)
{
    static const char hex[] = "0123456789abcdef";
    char digits[16];
    int first = int(sizeof(digits));
    do {
        digits[--first] = hex[value & 0xf];
        value >>= 4;
    } while (value != 0);
    *at++ = '0';
    *at++ = 'x';
    return put(at, digits + first, int(sizeof(digits)) - first);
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

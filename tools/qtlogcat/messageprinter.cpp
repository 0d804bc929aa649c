// SPDX-License-Identifier: BSD-3-Clause
#include "messageprinter.h"
#include "messagefilter.h"
#include "textescaping.h"

#include <debugmessage.h>

#include <QtCore/qdatetime.h>
#include <QtCore/qrandom.h>
#include <QtCore/qstring.h>

#include <algorithm>

namespace {
// What every line needs besides its strings, with room to spare: numbers,
// times, names, colours.
constexpr int fixedPart = 256;

// Appended in place, in runs of bytes that need no escape: most strings
// need no escaping at all. The bytes are valid UTF-8.
void appendJsonString(OutputBuffer *line, const char *bytes, int size)
{
    static const char hex[] = "0123456789abcdef";
    line->reserve(6 * size + 2);
    line->append('"');
    // run marks the first byte not yet written out. Bytes that stand as they are just lengthen the
    // run; each escape first writes out the run before it, then starts a new one behind the
    // escaped character. For a"b that writes a, then \", then b.
    const char *run = bytes;
    const char *const end = bytes + size;
    for (const char *p = run; p != end; ++p) {
        p += plainAsciiRun(p, int(end - p), true);
        // The skip may have reached the end of the string, where there is no byte left to read.
        if (p == end)
            break;
        // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and
        // pass for control characters.
        const auto byte = uchar(*p);
        // JSON lets the C1 controls (U+0080 to U+009F) stand as they are,
        // but a terminal that shows the output would obey them.
        if (byte == 0xc2 && end - p > 1 && uchar(p[1]) <= 0x9f) {
            line->append(run, int(p - run));
            const char escape[] = {'\\', 'u', '0', '0', hex[uchar(p[1]) >> 4],
                                   hex[uchar(p[1]) & 0xf]};
            line->append(escape, int(sizeof(escape)));
            // Steps onto the sequence's second byte, with the run starting behind it; the loop's
            // own increment then moves on to that same place.
            run = ++p + 1;
            continue;
        }
        // The bytes of other multi-byte characters end up here too, and stay in the run as UTF-8.
        if (byte >= 0x20 && *p != '"' && *p != '\\')
            continue;
        line->append(run, int(p - run));
        run = p + 1;
        if (*p == '\n') {
            line->appendLiteral("\\n");
        } else if (*p == '\t') {
            line->appendLiteral("\\t");
        } else if (byte < 0x20) {
            const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
            line->append(escape, int(sizeof(escape)));
        } else {
            const char escape[] = {'\\', *p};
            line->append(escape, 2);
        }
    }
    // Writes what follows the last escape, or the whole string where there was none.
    line->append(run, int(end - run));
    line->append('"');
}

// Writes a comma, the name and the value, so it must follow an earlier member of the object. Three
// ways for the value, the cheapest first: a plain copy, an escaped copy of valid UTF-8, and for
// other bytes a readable replacement with a second member that holds them in Base64. The name goes
// in unescaped. A null view becomes JSON's null, an empty one "".
template<int N>
void appendJsonField(OutputBuffer *line, const char (&name)[N], const ByteView &bytes)
{
    // N counts the literal's closing NUL, so the longest case here, with null as the value, takes
    // N + 7 bytes.
    line->reserve(N + 8);
    line->appendLiteral(",\"");
    line->appendLiteral(name);
    line->appendLiteral("\":");
    if (bytes.isNull) {
        line->appendLiteral("null");
        return;
    }
    // Most fields are plain ASCII: copied as they are checked.
    line->reserve(bytes.size + 2);
    // Leaves one byte free for the opening quote. The copy lands beyond the buffer's end and
    // counts for nothing until setEnd(): where it stops early, the ways below simply write over
    // it. For the two bytes ab, the quotes go to quoted[-1] and quoted[2], and the new end is
    // quoted + 3.
    char *const quoted = line->end() + 1;
    if (copyPlainAscii(quoted, bytes.data, bytes.size, true) == bytes.size) {
        quoted[-1] = '"';
        quoted[bytes.size] = '"';
        line->setEnd(quoted + bytes.size + 1);
        return;
    }
    if (isValidUtf8(bytes.data, bytes.size)) {
        appendJsonString(line, bytes.data, bytes.size);
        return;
    }
    // Invalid sequences come out as U+FFFD; the Base64 field keeps the bytes.
    const QByteArray raw = bytes.toByteArray();
    // A single byte ff in the field "text" gives U+FFFD as "text" and "/w==" as "textBase64".
    const QByteArray replaced = QString::fromUtf8(raw).toUtf8();
    appendJsonString(line, replaced.constData(), replaced.size());
    const QByteArray base64 = raw.toBase64();
    line->reserve(N + 16 + base64.size());
    line->appendLiteral(",\"");
    line->appendLiteral(name);
    line->appendLiteral("Base64\":\"");
    line->append(base64);
    line->append('"');
}

// A field of the journal's export format: NAME=value on a line, or, for a
// value that holds a line break or other control bytes, the name on a line
// and the value as a 64-bit little-endian length and its bytes.
template<int N>
void appendExportField(OutputBuffer *entry, const char (&name)[N], const char *value, int size)
{
    // Enough for the longer, binary form: the name's N - 1 bytes, two line breaks, the eight bytes
    // of the length, and the value.
    entry->reserve(N + 10 + size);
    entry->appendLiteral(name);
    // A tab may stay on the line. Bytes from 0x80 up count as text, thanks to the unsigned
    // comparison.
    const bool binary = std::any_of(value, value + size, [](char c) {
        return (uchar(c) < 0x20 && c != '\t') || uchar(c) == 0x7f;
    });
    if (!binary) {
        entry->append('=');
        entry->append(value, size);
        entry->append('\n');
        return;
    }
    entry->append('\n');
    // Lowest byte first, whatever the byte order of this machine: a size of 300 is written as 2c
    // 01 and six zero bytes.
    quint64 length = quint64(size);
    for (int i = 0; i < 8; ++i) {
        entry->append(char(length & 0xff));
        length >>= 8;
    }
    entry->append(value, size);
    entry->append('\n');
}

// Digits and a minus sign hold no control byte, so a number can do without the check for the
// binary form. The room covers the name, up to 20 bytes of number, the equals sign and the line
// break.
template<int N>
void appendExportNumber(OutputBuffer *entry, const char (&name)[N], qint64 value)
{
    entry->reserve(N + 24);
    entry->appendLiteral(name);
    entry->append('=');
    entry->appendNumber(value);
    entry->append('\n');
}

// The type comes with the message and may be a value Qt does not define; the default gives such a
// type a colour of its own. Each code stays in force until resetColour.
const char *colourOf(qint32 type)
{
    switch (type) {
    case QtDebugMsg: return "\x1b[2m";
    case QtInfoMsg: return "\x1b[32m";
    case QtWarningMsg: return "\x1b[33m";
    case QtCriticalMsg: return "\x1b[31m";
    case QtFatalMsg: return "\x1b[1;41m";
    default: return "\x1b[35m";
    }
}

const char resetColour[] = "\x1b[0m";
const char dim[] = "\x1b[2m";

// Seconds with milliseconds, at least 10 wide, as the short view shows the
// service's timestamp.
void appendSeconds(OutputBuffer *out, qint64 timestamp)
{
    // Divided before qAbs(), since the lowest qint64 has no positive counterpart. The sign is
    // written separately because whole seconds of 0 would lose it: -1234567890 ns gives 1234 ms
    // and "-1.234", with four spaces before it, and -500000000 ns gives "-0.500".
    const qint64 millis = qAbs(timestamp / 1000000);
    char text[32];
    char *at = text;
    if (timestamp < 0)
        *at++ = '-';
    at = putNumber(at, millis / 1000);
    const int fraction = int(millis % 1000);
    const char digits[] = {'.', char('0' + fraction / 100), char('0' + fraction / 10 % 10),
                           char('0' + fraction % 10)};
    at = put(at, digits, int(sizeof(digits)));
    const int length = int(at - text);
    for (int pad = length; pad < 10; ++pad)
        out->append(' ');
    out->append(text, length);
}
} // namespace

MessagePrinter::MessagePrinter(Format format, bool colour, bool terminal)
    : format(format), colour(colour), terminal(terminal)
{
    // Only appendShort() uses the function names, and it does so without a null check: they must
    // exist whenever the short view has no pattern.
    if (format == Short)
        functions = std::make_shared<FunctionNames>();
}

void MessagePrinter::setPattern(const QString &text)
{
    // With a pattern set, append() no longer reaches appendShort(), the one user of the names. The
    // pattern has an effect in the short format alone.
    functions.reset();
    pattern = std::make_shared<MessagePattern>(text, terminal ? Escaping::Terminal
                                                              : Escaping::None);
}

// Returns a reference into the cache, valid until the next call with the same cache. The logged
// cache serves this function for JSON and localText() for the short view; as a printer keeps its
// format, the two kinds of text do not mix there.
const QByteArray &MessagePrinter::utcText(CachedTime *cache, qint64 ns)
{
    const qint64 ms = ns / 1000000;
    if (ms != cache->ms) {
        cache->ms = ms;
        cache->text = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
                              .toString(Qt::ISODateWithMs).toLatin1();
    }
    return cache->text;
}

const QByteArray &MessagePrinter::localText(CachedTime *cache, qint64 ns)
{
    const qint64 ms = ns / 1000000;
    if (ms != cache->ms) {
        cache->ms = ms;
        cache->text = QDateTime::fromMSecsSinceEpoch(ms)
                              .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1();
    }
    return cache->text;
}

void MessagePrinter::append(OutputBuffer *out, const DebugMessageView &message,
                            const Arrival &arrival)
{
    // Room that appendShort() and appendJson() count on for what they write before their own first
    // reserve.
    out->reserve(fixedPart);
    switch (format) {
    case Short:
        if (pattern) {
            // A message for which the pattern gives no line leaves the output untouched, without
            // even a line break.
            QByteArray line;
            if (!pattern->format(message, arrival.loggedNs / 1000000,
                                 processKnown ? &process : nullptr, &line))
                break;
            out->reserve(line.size() + 1);
            out->append(line);
        } else {
            appendShort(out, message, arrival);
        }
        // The room for this byte comes from the branch taken: the pattern's reserve above, or the
        // last reserve in appendShort().
        out->append('\n');
        break;
    case Cat:
        appendEscaped(out, message.text.data, message.text.size,
                      terminal ? Escaping::Terminal : Escaping::None);
        out->reserve(1);
        out->append('\n');
        break;
    case Json:
        appendJson(out, message, arrival);
        break;
    case Export:
        appendExport(out, message, arrival);
        break;
    }
}

void MessagePrinter::beginRun(OutputBuffer *out, int run)
{
    // What was told belongs to the process of the run before. Until setApplicationProcess() is
    // called again, messages go out without a process ID and name rather than with stale ones.
    processKnown = false;
    if (format == Export) {
        // 16 random bytes make an ID of 32 hexadecimal digits. This comes before the early return
        // below, as the first run needs an ID too: beginRun() has to be called before the first
        // exported message, or its _BOOT_ID is empty.
        const quint64 random[] = {QRandomGenerator::system()->generate64(),
                                  QRandomGenerator::system()->generate64()};
        bootId = QByteArray(reinterpret_cast<const char *>(random), int(sizeof(random))).toHex();
    }
    if (run < 2 || (format != Short && format != Cat))
        return;
    out->reserve(fixedPart);
    out->appendLiteral("-- the application started again: run ");
    out->appendNumber(run);
    out->appendLiteral(" --\n");
}

void MessagePrinter::appendHistoryEnd(OutputBuffer *out, qint64 shown, quint64 overwritten)
{
    out->reserve(fixedPart);
    out->appendLiteral("-- ");
    out->appendNumber(shown);
    out->appendLiteral(" messages from before qtlogcat connected");
    if (overwritten > 0) {
        out->appendLiteral("; ");
        // Through QByteArray, since appendNumber() takes a signed number and the count is an
        // unsigned 64-bit one.
        out->append(QByteArray::number(overwritten));
        out->appendLiteral(" older ones were overwritten");
    }
    out->appendLiteral(" --\n");
}

// Each append reserves what it may need; between them, the fixed part
// reserved for the line covers what is appended without a reserve.
void MessagePrinter::appendShort(OutputBuffer *out, const DebugMessageView &message,
                                 const Arrival &arrival)
{
    const char *typeColour = colourOf(message.type);
    const auto startPaint = [&](const char *code) {
        if (colour) {
            out->reserve(fixedPart);
            out->append(code, int(strlen(code)));
        }
    };
    const auto endPaint = [&] {
        if (colour) {
            out->reserve(fixedPart);
            out->appendLiteral(resetColour);
        }
    };
    startPaint(dim);
    if (timeColumn == LoggedTime)
        out->append(localText(&logged, arrival.loggedNs));
    else
        appendSeconds(out, message.timestamp);
    out->append(' ');
    // The logging thread, where the application tells it, as logcat's
    // threadtime view shows it.
    if (message.hasThread) {
        // Right-aligned in six columns, so 1234 gets two spaces before it; a longer ID is shown
        // whole and widens the column.
        char id[24];
        const int length = int(putNumber(id, message.threadId) - id);
        for (int pad = length; pad < 6; ++pad)
            out->append(' ');
        out->append(id, length);
        out->append(' ');
    }
    endPaint();
    startPaint(typeColour);
    QByteArray spare;
    out->append(MessageFilter::paddedTypeName(message.type, &spare));
    endPaint();
    out->append(' ');
    appendEscaped(out, message.category.data, message.category.size, Escaping::OneLine);

    // An application may send a message without its source location: file and function are each
    // left out when empty, along with the colour codes around them.
    const bool hasFile = message.file.size > 0;
    const bool hasFunction = message.function.size > 0;
    if (hasFile || hasFunction)
        startPaint(dim);
    if (hasFile) {
        out->reserve(1);
        out->append(' ');
        appendEscaped(out, message.file.data, message.file.size, Escaping::OneLine);
        out->reserve(24);
        out->append(':');
        out->appendNumber(message.line);
    }
    if (hasFunction) {
        const QByteArray &name = functions->shortName(message.function.data, message.function.size);
        out->reserve(1);
        out->append(' ');
        appendEscaped(out, name.constData(), name.size(), Escaping::OneLine);
    }
    if (hasFile || hasFunction)
        endPaint();
    out->reserve(2);
    out->appendLiteral(": ");
    // Debug text keeps the terminal's normal colour, though its type name is dimmed, and an empty
    // text gets no pair of codes around nothing.
    const bool paintText = message.type != QtDebugMsg && message.text.size > 0;
    if (paintText)
        startPaint(typeColour);
    appendEscaped(out, message.text.data, message.text.size, Escaping::OneLine);
    if (paintText)
        endPaint();
    // For the line break that append() adds.
    out->reserve(1);
}

void MessagePrinter::appendJson(OutputBuffer *line, const DebugMessageView &message,
                                const Arrival &arrival)
{
    // The fixed part fits in what append() reserved.
    char *at = line->end();
    at = putLiteral(at, "{\"timestamp\":");
    at = putNumber(at, message.timestamp);
    at = putLiteral(at, ",\"logged\":\"");
    at = put(at, utcText(&logged, arrival.loggedNs));
    at = putLiteral(at, "\",\"received\":\"");
    at = put(at, utcText(&received, arrival.receivedNs));
    at = putLiteral(at, "\",\"run\":");
    at = putNumber(at, arrival.run);
    if (arrival.history)
        at = putLiteral(at, ",\"history\":true");
    at = putLiteral(at, ",\"type\":");
    at = putNumber(at, message.type);
    at = putLiteral(at, ",\"typeName\":\"");
    // A name, or a number for a type Qt does not define: nothing to escape.
    QByteArray spare;
    at = put(at, MessageFilter::typeName(message.type, &spare));
    at = putLiteral(at, "\"");
    line->setEnd(at);
    appendJsonField(line, "category", message.category);
    appendJsonField(line, "file", message.file);
    line->reserve(32);
    line->setEnd(putNumber(putLiteral(line->end(), ",\"line\":"), message.line));
    appendJsonField(line, "function", message.function);
    // A reader takes the text as a string (jq -r .text would print a null
    // as the word): a message without one, as qDebug() without arguments
    // sends, has an empty text.
    appendJsonField(line, "text", message.text.isNull ? ByteView{"", 0, false} : message.text);
    if (message.hasThread) {
        line->reserve(64);
        char *at = putNumber(putLiteral(line->end(), ",\"threadId\":"), message.threadId);
        // A string, not a number: 64-bit values above 2^53 lose digits in readers that keep JSON
        // numbers as doubles.
        at = putLiteral(at, ",\"qthreadptr\":\"");
        line->setEnd(putLiteral(putPointer(at, message.threadObject), "\""));
    }
    if (processKnown) {
        line->reserve(32);
        line->setEnd(putNumber(putLiteral(line->end(), ",\"pid\":"), process.id));
        // Marked as not null, so an empty name shows as "" and not as null.
        appendJsonField(line, "appname",
                        ByteView{process.name.constData(), int(process.name.size()), false});
    }
    line->reserve(2);
    line->appendLiteral("}\n");
}

void MessagePrinter::appendExport(OutputBuffer *entry, const DebugMessageView &message,
                                  const Arrival &arrival) const
{
    // The journal counts in microseconds, the arrival in nanoseconds.
    appendExportNumber(entry, "__REALTIME_TIMESTAMP", arrival.loggedNs / 1000);
    // The service's clock runs from its start, as a boot's monotonic clock
    // does from the boot; a peer may send any timestamp.
    appendExportNumber(entry, "__MONOTONIC_TIMESTAMP", qMax<qint64>(message.timestamp, 0) / 1000);
    appendExportField(entry, "_BOOT_ID", bootId.constData(), bootId.size());
    // Written even for a message without a text, as an empty field, whereas a null file, function
    // or category is left out below.
    appendExportField(entry, "MESSAGE", message.text.data, message.text.size);
    appendExportNumber(entry, "PRIORITY", MessageFilter::journalPriority(message.type));
    if (!message.file.isNull) {
        appendExportField(entry, "CODE_FILE", message.file.data, message.file.size);
        appendExportNumber(entry, "CODE_LINE", message.line);
    }
    if (!message.function.isNull)
        appendExportField(entry, "CODE_FUNC", message.function.data, message.function.size);
    if (!message.category.isNull)
        appendExportField(entry, "QT_CATEGORY", message.category.data, message.category.size);
    // The timestamp as it was sent, in nanoseconds and with its sign, which the clamped and
    // divided monotonic field above does not keep.
    appendExportNumber(entry, "QT_TIMESTAMP", message.timestamp);
    if (message.hasThread) {
        appendExportNumber(entry, "QT_THREAD_ID", message.threadId);
        // putPointer() writes at most 18 bytes and no closing NUL, so the length is taken from the
        // pointer it returns.
        char object[24];
        appendExportField(entry, "QT_QTHREADPTR", object,
                          int(putPointer(object, message.threadObject) - object));
    }
    if (processKnown) {
        appendExportNumber(entry, "QT_PID", process.id);
        appendExportField(entry, "QT_APPNAME", process.name.constData(), int(process.name.size()));
    }
    if (!identifier.isEmpty())
        appendExportField(entry, "SYSLOG_IDENTIFIER", identifier.constData(), identifier.size());
    // An empty line ends an entry in the export format; without it the next message's fields would
    // join this one.
    entry->reserve(1);
    entry->append('\n');
}

// SPDX-License-Identifier: BSD-3-Clause
#include "messageprinter.h"
#include "messagefilter.h"
#include "textescaping.h"

#include <debugmessage.h>

#include <QtCore/qdatetime.h>
#include <QtCore/qstring.h>

#include <algorithm>

namespace {
bool isAscii(const QByteArray &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
}

// Decoding replaces every invalid sequence with U+FFFD, so only valid UTF-8
// comes back as it went in.
bool isValidUtf8(const QByteArray &bytes)
{
    return isAscii(bytes) || QString::fromUtf8(bytes).toUtf8() == bytes;
}

// Appended in place, in runs of bytes that need no escape: JSON output
// must keep up with a million messages a second, and most strings need no
// escaping at all.
void appendJsonString(QByteArray *line, const QByteArray &bytes, bool valid)
{
    static const char hex[] = "0123456789abcdef";
    // Invalid sequences come out as U+FFFD; the Base64 field keeps the bytes.
    const QByteArray utf8 = valid ? bytes : QString::fromUtf8(bytes).toUtf8();
    line->append('"');
    const char *run = utf8.constData();
    const char *const end = run + utf8.size();
    for (const char *p = run; p != end; ++p) {
        const auto byte = uchar(*p);
        if (byte >= 0x20 && *p != '"' && *p != '\\')
            continue;
        line->append(run, int(p - run));
        run = p + 1;
        if (*p == '\n') {
            line->append("\\n", 2);
        } else if (*p == '\t') {
            line->append("\\t", 2);
        } else if (byte < 0x20) {
            const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
            line->append(escape, int(sizeof(escape)));
        } else {
            const char escape[] = {'\\', *p};
            line->append(escape, 2);
        }
    }
    line->append(run, int(end - run));
    line->append('"');
}

void appendJsonField(QByteArray *line, const char *name, const QByteArray &bytes)
{
    line->append(",\"").append(name).append("\":");
    if (bytes.isNull()) {
        line->append("null", 4);
        return;
    }
    const bool valid = isValidUtf8(bytes);
    appendJsonString(line, bytes, valid);
    if (!valid)
        line->append(",\"").append(name).append("Base64\":\"").append(bytes.toBase64()).append('"');
}

// A field of the journal's export format: NAME=value on a line, or, for a
// value that holds a line break or other control bytes, the name on a line
// and the value as a 64-bit little-endian length and its bytes.
void appendExportField(QByteArray *entry, const char *name, const QByteArray &value)
{
    const bool binary = std::any_of(value.begin(), value.end(), [](char c) {
        return (uchar(c) < 0x20 && c != '\t') || uchar(c) == 0x7f;
    });
    entry->append(name);
    if (!binary) {
        entry->append('=').append(value).append('\n');
        return;
    }
    entry->append('\n');
    char length[8];
    quint64 size = quint64(value.size());
    for (char &byte : length) {
        byte = char(size & 0xff);
        size >>= 8;
    }
    entry->append(length, 8).append(value).append('\n');
}

// As Qt's journald backend maps the types to syslog priorities.
int journalPriority(qint32 type)
{
    switch (type) {
    case QtDebugMsg: return 7;
    case QtInfoMsg: return 6;
    case QtWarningMsg: return 4;
    case QtCriticalMsg: return 2;
    case QtFatalMsg: return 1;
    default: return 6;
    }
}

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
} // namespace

MessagePrinter::MessagePrinter(Format format, bool colour, bool terminal)
    : format(format), colour(colour), terminal(terminal)
{
    if (format == Short)
        functions = std::make_shared<FunctionNames>();
}

void MessagePrinter::setPattern(const QString &text)
{
    functions.reset();
    pattern = std::make_shared<MessagePattern>(text, terminal ? Escaping::Terminal
                                                              : Escaping::None);
}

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

void MessagePrinter::append(QByteArray *out, const DebugMessage &message, const Arrival &arrival)
{
    switch (format) {
    case Short:
        if (pattern)
            out->append(pattern->format(message, arrival.loggedNs / 1000000));
        else
            appendShort(out, message, arrival);
        out->append('\n');
        break;
    case Cat:
        appendEscaped(out, message.text, terminal ? Escaping::Terminal : Escaping::None);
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

void MessagePrinter::appendRunStart(QByteArray *out, int run) const
{
    if (format == Short || format == Cat)
        out->append("-- the application started again: run " + QByteArray::number(run) + " --\n");
}

void MessagePrinter::appendShort(QByteArray *out, const DebugMessage &message,
                                 const Arrival &arrival)
{
    QByteArray time;
    if (timeColumn == LoggedTime) {
        time = localText(&logged, arrival.loggedNs);
    } else {
        const qint64 millis = qAbs(message.timestamp / 1000000);
        const QByteArray seconds = QByteArray(message.timestamp < 0 ? "-" : "")
                + QByteArray::number(millis / 1000) + '.'
                + QByteArray::number(millis % 1000).rightJustified(3, '0');
        time = seconds.rightJustified(10);
    }
    const QByteArray type = MessageFilter::typeName(message.type).leftJustified(8);

    QByteArray location;
    if (!message.file.isEmpty()) {
        location += ' ';
        appendEscaped(&location, message.file, Escaping::OneLine);
        location += ':' + QByteArray::number(message.line);
    }
    if (!message.function.isEmpty()) {
        location += ' ';
        appendEscaped(&location, functions->shortName(message.function), Escaping::OneLine);
    }

    const char *typeColour = colourOf(message.type);
    const auto paint = [&](const QByteArray &text, const char *code) {
        if (colour && code && !text.isEmpty())
            out->append(code).append(text).append(resetColour);
        else
            out->append(text);
    };
    paint(time + ' ', dim);
    paint(type, typeColour);
    out->append(' ');
    appendEscaped(out, message.category, Escaping::OneLine);
    paint(location, dim);
    out->append(": ");
    const bool paintText = colour && message.type != QtDebugMsg && !message.text.isEmpty();
    if (paintText)
        out->append(typeColour);
    appendEscaped(out, message.text, Escaping::OneLine);
    if (paintText)
        out->append(resetColour);
}

void MessagePrinter::appendJson(QByteArray *line, const DebugMessage &message,
                                const Arrival &arrival)
{
    line->append("{\"timestamp\":").append(QByteArray::number(message.timestamp));
    line->append(",\"logged\":\"").append(utcText(&logged, arrival.loggedNs)).append('"');
    line->append(",\"received\":\"").append(utcText(&received, arrival.receivedNs)).append('"');
    line->append(",\"run\":").append(QByteArray::number(arrival.run));
    line->append(",\"type\":").append(QByteArray::number(message.type));
    line->append(",\"typeName\":");
    appendJsonString(line, MessageFilter::typeName(message.type), true);
    appendJsonField(line, "category", message.category);
    appendJsonField(line, "file", message.file);
    line->append(",\"line\":").append(QByteArray::number(message.line));
    appendJsonField(line, "function", message.function);
    appendJsonField(line, "text", message.text);
    line->append("}\n");
}

void MessagePrinter::appendExport(QByteArray *entry, const DebugMessage &message,
                                  const Arrival &arrival) const
{
    appendExportField(entry, "__REALTIME_TIMESTAMP", QByteArray::number(arrival.loggedNs / 1000));
    appendExportField(entry, "MESSAGE", message.text);
    appendExportField(entry, "PRIORITY", QByteArray::number(journalPriority(message.type)));
    if (!message.file.isNull()) {
        appendExportField(entry, "CODE_FILE", message.file);
        appendExportField(entry, "CODE_LINE", QByteArray::number(message.line));
    }
    if (!message.function.isNull())
        appendExportField(entry, "CODE_FUNC", message.function);
    if (!message.category.isNull())
        appendExportField(entry, "QT_CATEGORY", message.category);
    appendExportField(entry, "QT_TIMESTAMP", QByteArray::number(message.timestamp));
    if (!identifier.isEmpty())
        appendExportField(entry, "SYSLOG_IDENTIFIER", identifier);
    entry->append('\n');
}

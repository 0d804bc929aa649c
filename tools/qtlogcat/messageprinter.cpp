// SPDX-License-Identifier: BSD-3-Clause
#include "messageprinter.h"
#include "messagefilter.h"
#include "textescaping.h"

#include <debugmessage.h>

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

void MessagePrinter::setPattern(const QString &text)
{
    pattern = std::make_shared<MessagePattern>(text);
}

QByteArray MessagePrinter::line(const DebugMessage &message, const QByteArray &received) const
{
    if (format == Json)
        return jsonLine(message, received);
    return pattern ? pattern->format(message) : plainLine(message);
}

QByteArray MessagePrinter::plainLine(const DebugMessage &message) const
{
    const qint64 millis = qAbs(message.timestamp / 1000000);
    const QByteArray time = QByteArray(message.timestamp < 0 ? "-" : "")
            + QByteArray::number(millis / 1000) + '.'
            + QByteArray::number(millis % 1000).rightJustified(3, '0');
    const QByteArray type = MessageFilter::typeName(message.type).leftJustified(8);

    QByteArray location;
    if (!message.file.isEmpty())
        location += ' ' + escapedText(message.file) + ':' + QByteArray::number(message.line);
    if (!message.function.isEmpty())
        location += ' ' + escapedText(message.function);

    QByteArray result;
    const char *typeColour = colourOf(message.type);
    const auto paint = [&](const QByteArray &text, const char *code) {
        if (colour && code && !text.isEmpty())
            result += code + text + resetColour;
        else
            result += text;
    };
    paint(time.rightJustified(10) + ' ', dim);
    paint(type, typeColour);
    result += ' ' + escapedText(message.category);
    paint(location, dim);
    result += ": ";
    paint(escapedText(message.text), message.type == QtDebugMsg ? nullptr : typeColour);
    return result;
}

QByteArray MessagePrinter::jsonLine(const DebugMessage &message, const QByteArray &received)
{
    QByteArray line;
    line.reserve(160 + message.text.size() + message.file.size() + message.function.size()
                 + message.category.size());
    line.append("{\"timestamp\":").append(QByteArray::number(message.timestamp));
    line.append(",\"received\":\"").append(received).append('"');
    line.append(",\"type\":").append(QByteArray::number(message.type));
    line.append(",\"typeName\":");
    appendJsonString(&line, MessageFilter::typeName(message.type), true);
    appendJsonField(&line, "category", message.category);
    appendJsonField(&line, "file", message.file);
    line.append(",\"line\":").append(QByteArray::number(message.line));
    appendJsonField(&line, "function", message.function);
    appendJsonField(&line, "text", message.text);
    line.append('}');
    return line;
}

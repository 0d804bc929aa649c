// SPDX-License-Identifier: BSD-3-Clause
#include "messageprinter.h"
#include "messagefilter.h"
#include "textescaping.h"

#include <debugmessage.h>

#include <QtCore/qtextcodec.h>

namespace {
bool isValidUtf8(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

QByteArray jsonString(const QByteArray &utf8)
{
    QByteArray result = "\"";
    // Invalid sequences come out as U+FFFD; the Base64 field keeps the bytes.
    for (const char c : QString::fromUtf8(utf8).toUtf8()) {
        const auto byte = uchar(c);
        if (c == '"' || c == '\\')
            result += '\\' + QByteArray(1, c);
        else if (c == '\n')
            result += "\\n";
        else if (c == '\t')
            result += "\\t";
        else if (byte < 0x20)
            result += "\\u00" + QByteArray::number(byte, 16).rightJustified(2, '0');
        else
            result += c;
    }
    return result + '"';
}

void appendJsonField(QByteArray *line, const char *name, const QByteArray &bytes)
{
    *line += ",\"" + QByteArray(name) + "\":";
    *line += bytes.isNull() ? QByteArray("null") : jsonString(bytes);
    if (!bytes.isNull() && !isValidUtf8(bytes))
        *line += ",\"" + QByteArray(name) + "Base64\":\"" + bytes.toBase64() + '"';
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
    const QByteArray type = MessageFilter::typeName(message.type).toUtf8().leftJustified(8);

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
    QByteArray line = "{\"timestamp\":" + QByteArray::number(message.timestamp);
    line += ",\"received\":\"" + received + '"';
    line += ",\"type\":" + QByteArray::number(message.type);
    line += ",\"typeName\":" + jsonString(MessageFilter::typeName(message.type).toUtf8());
    appendJsonField(&line, "category", message.category);
    appendJsonField(&line, "file", message.file);
    line += ",\"line\":" + QByteArray::number(message.line);
    appendJsonField(&line, "function", message.function);
    appendJsonField(&line, "text", message.text);
    return line + '}';
}

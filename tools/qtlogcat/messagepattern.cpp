// SPDX-License-Identifier: BSD-3-Clause
#include "messagepattern.h"
#include "textescaping.h"

#include <debugmessage.h>

#include <QtCore/qlogging.h>
#include <QtCore/qregularexpression.h>

namespace {
// Stands in the pattern for %{time process}. The fields are escaped before
// formatting, so no control character of theirs can be taken for it.
const char processTimeMark = '\x01';
} // namespace

MessagePattern::MessagePattern(const QString &pattern)
{
    QString prepared = pattern;
    prepared.remove(QLatin1Char(processTimeMark));
    prepared.remove(QRegularExpression(QStringLiteral(
            R"(%\{(pid|threadid|qthreadptr|appname|time boot|backtrace(\s[^}]*)?)\})")));
    prepared.replace(QLatin1String("%{time process}"), QString(QLatin1Char(processTimeMark)));
    // Qt writes the context's strings as Latin-1. Everything is given to it
    // as Latin-1 readings of the bytes wanted, the pattern included, so that
    // its result, read back as Latin-1, is those bytes exactly.
    qSetMessagePattern(QString::fromLatin1(prepared.toUtf8()));
}

QByteArray MessagePattern::format(const DebugMessage &message) const
{
    const QByteArray file = escapedText(message.file);
    const QByteArray function = escapedText(message.function);
    const QByteArray category = escapedText(message.category);
    const auto orNull = [](const QByteArray &original, const QByteArray &escaped) {
        return original.isNull() ? nullptr : escaped.constData();
    };
    const QMessageLogContext context(orNull(message.file, file), message.line,
                                     orNull(message.function, function),
                                     orNull(message.category, category));
    QByteArray line = qFormatLogMessage(QtMsgType(message.type), context,
                                        QString::fromLatin1(escapedText(message.text)))
                              .toLatin1();
    if (line.contains(processTimeMark)) {
        const qint64 millis = qAbs(message.timestamp / 1000000);
        // As Qt writes its own %{time process}.
        const QByteArray seconds = QByteArray(message.timestamp < 0 ? "-" : "")
                + QByteArray::number(millis / 1000).rightJustified(6) + '.'
                + QByteArray::number(millis % 1000).rightJustified(3, '0');
        line.replace(processTimeMark, seconds);
    }
    return line;
}

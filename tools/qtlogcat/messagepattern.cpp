// SPDX-License-Identifier: BSD-3-Clause
#include "messagepattern.h"

#include <debugmessage.h>

#include <QtCore/qdatetime.h>
#include <QtCore/qlogging.h>
#include <QtCore/qregularexpression.h>

#include <algorithm>

namespace {
// Qt's own default pattern, which it uses for an empty QT_MESSAGE_PATTERN.
const char defaultPattern[] = "%{if-category}%{category}: %{endif}%{message}";

// Qt's formatter knows no placeholder of ours: time placeholders go in as
// a mark byte and the placeholder's number from 1 (Qt keeps the pattern's
// text as C strings), found again in its result.
constexpr int mostTimes = 255;

bool holds(const QByteArray &bytes, char c)
{
    return bytes.indexOf(c) >= 0;
}

// Qt writes letters and digits of its own (the type's name, the line,
// "unknown"): a mark must be none of them.
bool canMark(int c)
{
    return c > 0 && c < 256 && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z')
            && !(c >= 'a' && c <= 'z');
}
} // namespace

MessagePattern::MessagePattern(const QString &pattern, Escaping escaping) : escaping(escaping)
{
    // Qt writes the context's strings and the pattern's text as Latin-1.
    // Everything is given to it as Latin-1 readings of the bytes wanted,
    // so that its result, read back as Latin-1, is those bytes exactly.
    QString prepared = QString::fromLatin1(
            (pattern.isEmpty() ? QByteArray(defaultPattern) : pattern.toUtf8()));
    prepared.remove(QRegularExpression(QStringLiteral(
            R"(%\{(pid|threadid|qthreadptr|appname|time boot|backtrace(\s[^}]*)?)\})")));
    static const QRegularExpression timePlaceholder(QStringLiteral(R"(%\{time(?: ([^}]*))?\})"));
    int copied = 0;
    QRegularExpressionMatchIterator it = timePlaceholder.globalMatch(prepared);
    while (it.hasNext() && times.size() < mostTimes) {
        const QRegularExpressionMatch match = it.next();
        literals << prepared.mid(copied, match.capturedStart() - copied);
        copied = match.capturedEnd();
        TimeField field;
        // The format is the user's text, given to Qt as UTF-8.
        const QString format = QString::fromUtf8(match.captured(1).toLatin1());
        field.process = format == QLatin1String("process");
        field.format = field.process ? QString() : format;
        times.append(field);
    }
    literals << prepared.mid(copied);
    // The pattern's own text may hold control bytes too: a mark it holds
    // would be read back as a placeholder that is not there.
    int unused = 1;
    while (unused < 256 && (!canMark(unused) || patternHolds(char(unused))))
        ++unused;
    useMark(char(unused));
}

bool MessagePattern::patternHolds(char c) const
{
    return std::any_of(literals.begin(), literals.end(),
                       [c](const QString &literal) { return literal.contains(QLatin1Char(c)); });
}

void MessagePattern::useMark(char newMark) const
{
    mark = newMark;
    QString withMarks = literals.first();
    for (int i = 0; i < times.size(); ++i)
        withMarks += QLatin1Char(mark) + QLatin1Char(char(i + 1)) + literals.at(i + 1);
    qSetMessagePattern(withMarks);
}

QByteArray MessagePattern::timeText(const TimeField &field, const DebugMessageView &message,
                                    qint64 loggedMs) const
{
    if (field.process) {
        const qint64 millis = qAbs(message.timestamp / 1000000);
        // As Qt writes its own %{time process}.
        return QByteArray(message.timestamp < 0 ? "-" : "")
                + QByteArray::number(millis / 1000).rightJustified(6) + '.'
                + QByteArray::number(millis % 1000).rightJustified(3, '0');
    }
    const QDateTime logged = QDateTime::fromMSecsSinceEpoch(loggedMs);
    // As Qt writes %{time} without a format.
    return (field.format.isEmpty() ? logged.toString(Qt::ISODate) : logged.toString(field.format))
            .toUtf8();
}

bool MessagePattern::format(const DebugMessageView &message, qint64 loggedMs,
                            QByteArray *line) const
{
    const QByteArray text = escaped(message.text.toByteArray(), escaping);
    const QByteArray file = escaped(message.file.toByteArray(), escaping);
    const QByteArray function = escaped(message.function.toByteArray(), escaping);
    const QByteArray category = escaped(message.category.toByteArray(), escaping);
    if (!times.isEmpty()) {
        const auto fieldsHold = [&](char c) {
            return holds(text, c) || holds(file, c) || holds(function, c) || holds(category, c);
        };
        // Seldom: a message that holds the mark byte; any byte it lacks will do.
        if (fieldsHold(mark)) {
            for (int c = 1; c < 256; ++c) {
                if (canMark(c) && !fieldsHold(char(c)) && !patternHolds(char(c))) {
                    useMark(char(c));
                    break;
                }
            }
        }
    }
    const auto orNull = [](const QByteArray &shown) {
        return shown.isNull() ? nullptr : shown.constData();
    };
    const QMessageLogContext context(orNull(file), message.line, orNull(function),
                                     orNull(category));
    // Sized, so that a NUL in the text reaches Qt as it does in the
    // application, whichever Qt this is.
    const QString shown = qFormatLogMessage(QtMsgType(message.type), context,
                                            text.isNull() ? QString()
                                                          : QString::fromLatin1(text.constData(),
                                                                                text.size()));
    // Qt prints no line for a null result (a block that skipped everything,
    // a null message), and prints the rest with printf's %s, which stops at
    // the first NUL.
    if (shown.isNull())
        return false;
    QByteArray formatted = shown.toLatin1();
    const int nul = formatted.indexOf('\0');
    if (nul >= 0)
        formatted.truncate(nul);
    if (times.isEmpty()) {
        *line = formatted;
        return true;
    }
    line->clear();
    line->reserve(formatted.size() + 16 * times.size());
    int copied = 0;
    for (int at = formatted.indexOf(mark); at >= 0 && at + 1 < formatted.size();
         at = formatted.indexOf(mark, copied)) {
        line->append(formatted.constData() + copied, at - copied);
        // A message that holds every byte that could mark leaves the mark
        // in its text: what does not name a placeholder stays as it is.
        const int field = uchar(formatted.at(at + 1)) - 1;
        if (field < 0 || field >= times.size()) {
            *line += mark;
            copied = at + 1;
            continue;
        }
        *line += timeText(times.at(field), message, loggedMs);
        copied = at + 2;
    }
    line->append(formatted.constData() + copied, formatted.size() - copied);
    return true;
}

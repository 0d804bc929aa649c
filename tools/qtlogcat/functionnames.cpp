// SPDX-License-Identifier: BSD-3-Clause
#include "functionnames.h"

#include <QtCore/qlogging.h>
#include <QtCore/qstring.h>

namespace {
// A peer can send as many signatures as it cares to; past this many, each
// further one is shortened without being kept.
constexpr int keptNames = 10000;
} // namespace

FunctionNames::FunctionNames()
{
    qSetMessagePattern(QStringLiteral("%{function}"));
}

QByteArray FunctionNames::shortName(const QByteArray &signature)
{
    const auto found = names.constFind(signature);
    if (found != names.constEnd())
        return found.value();
    // Qt reads the context's strings as Latin-1: so read back, the result
    // is the bytes of the short form, whatever the encoding.
    const QMessageLogContext context(nullptr, 0, signature.constData(), nullptr);
    const QByteArray name = qFormatLogMessage(QtDebugMsg, context, QString()).toLatin1();
    if (names.size() < keptNames)
        names.insert(signature, name);
    return name;
}

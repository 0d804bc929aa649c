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

const QByteArray &FunctionNames::shortName(const char *bytes, int size)
{
    // Looked up without a copy.
    const auto found = names.constFind(QByteArray::fromRawData(bytes, size));
    if (found != names.constEnd())
        return found.value();
    const QByteArray signature(bytes, size);
    // Qt reads the context's strings as Latin-1: so read back, the result
    // is the bytes of the short form, whatever the encoding.
    const QMessageLogContext context(nullptr, 0, signature.constData(), nullptr);
    const QByteArray name = qFormatLogMessage(QtDebugMsg, context, QString()).toLatin1();
    if (names.size() >= keptNames) {
        unkept = name;
        return unkept;
    }
    return *names.insert(signature, name);
}

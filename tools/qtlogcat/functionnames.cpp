// SPDX-License-Identifier: BSD-3-Clause
#include "functionnames.h"

#include <QtCore/qlogging.h>
#include <QtCore/qstring.h>

#include <cstring>

namespace {
// A peer can send as many signatures as it cares to, each as long as a
// frame: past this many, or this long, one is shortened without being kept.
constexpr int keptNames = 10000;
constexpr int longestKept = 1024;
} // namespace

FunctionNames::FunctionNames()
{
    qSetMessagePattern(QStringLiteral("%{function}"));
}

const QByteArray &FunctionNames::shortName(const char *bytes, int size)
{
    if (lastName && lastSignature.size() == size
        && memcmp(lastSignature.constData(), bytes, size_t(size)) == 0)
        return *lastName;
    const QByteArray signature(bytes, size);
    lastSignature = signature;
    const auto found = names.constFind(signature);
    if (found != names.constEnd()) {
        lastName = &found.value();
        return *lastName;
    }
    // Qt reads the context's strings as Latin-1: so read back, the result
    // is the bytes of the short form, whatever the encoding.
    const QMessageLogContext context(nullptr, 0, signature.constData(), nullptr);
    const QByteArray name = qFormatLogMessage(QtDebugMsg, context, QString()).toLatin1();
    // Qt 6's QHash moves its values when it grows: lastName is taken after
    // the insertion, and nothing else changes the hash.
    const bool keep = names.size() < keptNames && size < longestKept;
    lastName = keep ? &*names.insert(signature, name) : &(unkept = name);
    return *lastName;
}

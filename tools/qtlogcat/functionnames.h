// SPDX-License-Identifier: BSD-3-Clause
#ifndef FUNCTIONNAMES_H
#define FUNCTIONNAMES_H

#include <QtCore/qbytearray.h>
#include <QtCore/qhash.h>

// A function's signature in the short form Qt's %{function} prints
// ("Storage::write" for "bool Storage::write(const QByteArray &)"), made by
// Qt's own formatter and kept, since an application logs from few
// functions. Sets the process's message pattern: not to be combined with a
// MessagePattern.
class FunctionNames
{
public:
    FunctionNames();

    const QByteArray &shortName(const char *signature, int size);

private:
    QHash<QByteArray, QByteArray> names;
    QByteArray unkept;
    // Messages come in runs from one function: the last one asked for.
    QByteArray lastSignature;
    const QByteArray *lastName = nullptr;
};

#endif // FUNCTIONNAMES_H

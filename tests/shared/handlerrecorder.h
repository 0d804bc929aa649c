// SPDX-License-Identifier: BSD-3-Clause
#ifndef HANDLERRECORDER_H
#define HANDLERRECORDER_H

#include <QtCore/qlogging.h>
#include <QtCore/qmutex.h>
#include <QtCore/qstring.h>
#include <QtCore/qvector.h>

// Two message handlers, A and B, standing for "whatever was installed
// before" and "another party", that record what reaches them.
struct RecordedMessage
{
    char handler;
    QtMsgType type;
    QString text;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
};

class HandlerRecorder
{
public:
    static void handlerA(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        record('A', type, context, text);
    }
    static void handlerB(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        record('B', type, context, text);
    }

    // Hands over the record and leaves it empty, in one step under the lock, so a message is
    // returned by one call only.
    static QVector<RecordedMessage> take()
    {
        QMutexLocker locker(&mutex());
        QVector<RecordedMessage> result;
        result.swap(messages());
        return result;
    }

    // The handler in force, without changing it.
    static QtMessageHandler current()
    {
        // Qt tells the handler in force only by replacing it. Between the two calls its default
        // handler is installed, so a message logged by another thread just then is not recorded.
        const QtMessageHandler handler = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(handler);
        return handler;
    }

private:
    static void record(char handler, QtMsgType type, const QMessageLogContext &context,
                       const QString &text)
    {
        QMutexLocker locker(&mutex());
        // The context's strings need not outlive the handler's call, so they are copied here; a
        // null pointer becomes a null array.
        messages().append({handler, type, text, QByteArray(context.file), context.line,
                           QByteArray(context.function), QByteArray(context.category)});
    }
    static QMutex &mutex()
    {
        // Built on first use, which C++ makes safe between threads, and shared by all files that
        // include this header.
        static QMutex m;
        return m;
    }
    static QVector<RecordedMessage> &messages()
    {
        static QVector<RecordedMessage> list;
        return list;
    }
};

#endif // HANDLERRECORDER_H

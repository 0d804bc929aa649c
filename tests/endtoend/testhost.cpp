// SPDX-License-Identifier: BSD-3-Clause
// A Qt application with QML debugging enabled, driven line by line through
// standard input; its own message handler reports every message it receives
// on standard output, so a test can check that nothing is lost on that side.
#include "orderedlogging.h"
#include "qconnectionbacklog.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qfile.h>
#include <QtCore/qloggingcategory.h>
#include <QtCore/qmutex.h>
#include <QtCore/qsocketnotifier.h>
#include <QtCore/qthread.h>
#include <QtNetwork/qabstractsocket.h>
#include <qmldebuggingenabler.h>
#include <QtQml/qqmlengine.h>

#include <private/qqmldebugconnector_p.h>
#include <private/qqmldebugservice_p.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {
QMutex outputMutex;
// With --count-only the host's handler counts instead of reporting, so that
// a throughput run measures forwarding rather than this output.
bool countOnly = false;
std::atomic<qint64> handledCount{0};

void say(const QByteArray &line)
{
    QMutexLocker locker(&outputMutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QByteArray hexOrDash(const QByteArray &bytes)
{
    return bytes.isNull() ? QByteArray("-") : QByteArray("=") + bytes.toHex();
}

// Started as the application begins to end, by qFatal(), exit() or the
// return from main(): how
// long the plugin held up that end is reported as "HELD-UP ms".
QElapsedTimer endingSince;

void reportHeldUp()
{
    if (endingSince.isValid())
        say("HELD-UP " + QByteArray::number(endingSince.elapsed()));
}

// Waits for each of the threads to end, and deletes them.
void endThreads(std::vector<QThread *> *threads)
{
    for (QThread *thread : *threads) {
        thread->wait();
        delete thread;
    }
    threads->clear();
}

// Threads that log in categories of which the application's own
// configuration switches some types off, until stopped, while a client's
// rules come and go; the host's handler counts what reaches it of these
// categories instead of reporting each, and the end reports
// "GUARDED unwanted U wanted W": U the messages that the application's own
// configuration switches off, which its handler must never receive.
class GuardedFlood
{
public:
    void start(int threads, int padding)
    {
        // Qt's default keeps qt.guard's debug off; the application's own
        // rules guard.quiet's debug and info.
        QLoggingCategory::setFilterRules(QStringLiteral("guard.quiet.debug=false\n"
                                                        "guard.quiet.info=false"));
        // Many categories, so that each change of the rules walks long.
        for (int c = 0; c < padding; ++c)
            padNames.push_back("guard.pad." + QByteArray::number(c));
        for (const QByteArray &name : padNames)
            pad.push_back(std::make_unique<QLoggingCategory>(name.constData()));
        stopping = false;
        for (const char *name : {"qt.guard", "guard.quiet", "guard.loud"})
            guarded.push_back(std::make_unique<QLoggingCategory>(name));
        for (int t = 0; t < threads; ++t) {
            workers.push_back(QThread::create([this] {
                const QMessageLogger logger("guard.cpp", 1, "guard");
                while (!stopping.load(std::memory_order_relaxed)) {
                    for (const auto &category : guarded) {
                        logger.debug(*category, "guard");
                        logger.info(*category, "guard");
                        logger.warning(*category, "guard");
                    }
                    QThread::usleep(1000);
                }
            }));
            workers.back()->start();
        }
        active = true;
    }

    // Whether the message was one of these categories', and counted.
    bool count(QtMsgType type, const QMessageLogContext &context)
    {
        if (!active.load() || !context.category)
            return false;
        const QByteArray name(context.category);
        if (!name.startsWith("guard.") && name != "qt.guard")
            return false;
        const bool switchedOff = (name == "qt.guard" && type == QtDebugMsg)
                || (name == "guard.quiet" && (type == QtDebugMsg || type == QtInfoMsg));
        ++(switchedOff ? unwanted : wanted);
        return true;
    }

    QByteArray stop()
    {
        stopping = true;
        endThreads(&workers);
        return "GUARDED unwanted " + QByteArray::number(unwanted.load()) + " wanted "
                + QByteArray::number(wanted.load());
    }

private:
    std::vector<std::unique_ptr<QLoggingCategory>> guarded;
    // The names outlive their categories.
    std::vector<QByteArray> padNames;
    std::vector<std::unique_ptr<QLoggingCategory>> pad;
    std::atomic<bool> active{false};
    std::atomic<bool> stopping{false};
    std::atomic<qint64> unwanted{0};
    std::atomic<qint64> wanted{0};
    std::vector<QThread *> workers;
};
GuardedFlood guardedFlood;

// "HANDLED type file line function category text", strings in hex behind
// '=', or '-' for null.
void hostHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Qt aborts once this returns: the test sees how far the host got.
    if (type == QtFatalMsg) {
        reportHeldUp();
        say("FATAL " + text.toUtf8());
    }
    if (guardedFlood.count(type, context))
        return;
    if (countOnly) {
        ++handledCount;
        return;
    }
    say("HANDLED " + QByteArray::number(int(type)) + ' ' + hexOrDash(QByteArray(context.file))
        + ' ' + QByteArray::number(context.line) + ' ' + hexOrDash(QByteArray(context.function))
        + ' ' + hexOrDash(QByteArray(context.category)) + ' ' + hexOrDash(text.toUtf8()));
}

// A handler that the application installs over whatever is in force, as a
// logging framework would; it reports "OVERLAID text", in hex, and passes
// the message on to the handler it displaced only if it chains.
QtMessageHandler displacedByOverlay = nullptr;
bool overlayChains = false;

void overlayHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    say("OVERLAID " + hexOrDash(text.toUtf8()));
    if (overlayChains && displacedByOverlay)
        displacedByOverlay(type, context, text);
}

// A category filter that the application installs over whatever filter is
// in force, chaining to it, as a framework that adjusts categories does.
QLoggingCategory::CategoryFilter filterBelowOwn = nullptr;

void ownCategoryFilter(QLoggingCategory *category)
{
    if (filterBelowOwn)
        filterBelowOwn(category);
}

// The library whose service Qt's connector took for DebugMessages: where
// several plugins offer that key, this is the one that serves.
QByteArray servingPlugin()
{
    const QQmlDebugConnector *connector = QQmlDebugConnector::instance();
    const QQmlDebugService *service =
            connector ? connector->service(QStringLiteral("DebugMessages")) : nullptr;
    Dl_info library;
    if (!service || !dladdr(service->metaObject(), &library) || !library.dli_fname)
        return QByteArray();
    return QByteArray(library.dli_fname);
}

void logFields()
{
    QMessageLogger("host.cpp", 42, "void logFields()", "host.category").warning("hi");
    QMessageLogger(nullptr, 0, nullptr).debug("%s", "h\u00e9llo \u263a");
    QMessageLogger("", -7, "", "").info("%s", "");
    QMessageLogger("x.cpp", 1, "f", "host.critical").critical("%s", "second\nline");
}

// Runs work(t) on threads of their own, t counting from 0, all at once,
// and returns once they have all ended.
void onThreads(int threads, const std::function<void(int)> &work)
{
    std::vector<QThread *> workers;
    for (int t = 0; t < threads; ++t)
        workers.push_back(QThread::create([&work, t] { work(t); }));
    for (QThread *worker : workers)
        worker->start();
    for (QThread *worker : workers) {
        worker->wait();
        delete worker;
    }
}

void logFromThreads(int threads, int messages)
{
    onThreads(threads, [messages](int t) {
        for (int m = 0; m < messages; ++m)
            QMessageLogger("worker.cpp", t, "worker", "host.worker")
                    .debug("thread %d message %d", t, m);
    });
}

void logBurst(int messages)
{
    for (int m = 0; m < messages; ++m)
        QMessageLogger("burst.cpp", m, "burst", "host.burst").warning("burst %d", m);
}

// Messages whose packets are all of one size: "fixed T N", message N of
// thread T (one digit), N in eight digits and in the line.
void logFixedSize(int thread, int messages)
{
    for (int m = 0; m < messages; ++m)
        QMessageLogger("fixed.cpp", m, "fixed", "host.fixed").warning("fixed %d %08d", thread, m);
}

// Keeps the connector's thread from sending for that long, from now on.
void keepConnectorBusy(int ms)
{
    QMetaObject::invokeMethod(QQmlDebugConnector::instance(), [ms] { QThread::msleep(ulong(ms)); });
}

// A burst and then a fatal message, on this thread; Qt aborts after it.
void burstThenFatal(int messages)
{
    logBurst(messages);
    endingSince.start();
    QMessageLogger("burst.cpp", messages, "burst", "host.burst").fatal("fatal end");
}

// A fatal message whose call returns: "direct" calls the installed handler
// with it, as code may; "recover" logs it with qFatal() on a thread of its
// own under a handler installed over ours that, as a crash handler or a
// test framework would, passes it on and then jumps back to a recovery
// point instead of letting Qt abort.
std::jmp_buf recoveryPoint;
QtMessageHandler displacedByRecoverer = nullptr;

void recoveringHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (displacedByRecoverer)
        displacedByRecoverer(type, context, text);
    if (type == QtFatalMsg)
        std::longjmp(recoveryPoint, 1);
}

void fatalThatReturns(const QByteArray &how)
{
    if (how == "direct") {
        const QtMessageHandler installed = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(installed);
        const QMessageLogContext context("fatal.cpp", 1, "fatalThatReturns", "host.fatal");
        installed(QtFatalMsg, context, QStringLiteral("returning fatal"));
        return;
    }
    // Qt marks the thread on which a handler jumped away as inside one for
    // good: the recovering thread ends, and the application goes on.
    QThread *worker = QThread::create([] {
        displacedByRecoverer = qInstallMessageHandler(recoveringHandler);
        if (setjmp(recoveryPoint) == 0)
            QMessageLogger("fatal.cpp", 2, "fatalThatReturns", "host.fatal").fatal("returning fatal");
        qInstallMessageHandler(displacedByRecoverer);
    });
    worker->start();
    worker->wait();
    delete worker;
}

// Threads that log "flood R T N" flat out, message N of thread T in flood
// R, until stopped; what each has logged is reported at a mark and at the
// end as "MARK R n0 n1 ..." and "FLOODED R n0 n1 ...".
class Flood
{
public:
    void start(int threads)
    {
        ++round;
        stopping = false;
        counts = std::vector<std::atomic<qint64>>(size_t(threads));
        for (int t = 0; t < threads; ++t) {
            workers.push_back(QThread::create([this, t, current = round] {
                QMessageLogger logger("flood.cpp", t, "flood", "host.flood");
                for (qint64 m = 0; !stopping.load(std::memory_order_relaxed); ++m) {
                    logger.warning("flood %d %d %lld", current, t, m);
                    counts[size_t(t)].store(m + 1, std::memory_order_relaxed);
                }
            }));
            workers.back()->start();
        }
    }

    QByteArray report(const QByteArray &what) const
    {
        QByteArray line = what + ' ' + QByteArray::number(round);
        for (const std::atomic<qint64> &count : counts)
            line += ' ' + QByteArray::number(count.load(std::memory_order_relaxed));
        return line;
    }

    void stop()
    {
        stopping = true;
        endThreads(&workers);
    }

private:
    int round = 0;
    std::atomic<bool> stopping{false};
    std::vector<std::atomic<qint64>> counts;
    std::vector<QThread *> workers;
};
Flood flood;

// Threads that log flat out, each in a category of its own that it
// replaces with a new one every so many messages, as an application whose
// threads make categories as they go; "CATEGORY-FLOOD n" reports the
// messages logged so far.
class CategoryFlood
{
public:
    void start(int threads, int perCategory)
    {
        stopping = false;
        for (int t = 0; t < threads; ++t) {
            workers.push_back(QThread::create([this, t, perCategory] {
                // A deque, whose elements stay where they are as it grows.
                std::deque<QByteArray> names;
                std::vector<std::unique_ptr<QLoggingCategory>> made;
                const QMessageLogger logger("cflood.cpp", t, "categoryFlood");
                for (qint64 m = 0; !stopping.load(std::memory_order_relaxed); ++m) {
                    if (m % perCategory == 0) {
                        names.push_back("cflood." + QByteArray::number(t) + '.'
                                        + QByteArray::number(qulonglong(names.size())));
                        made.push_back(std::make_unique<QLoggingCategory>(names.back().constData()));
                    }
                    logger.warning(*made.back(), "category flood %lld", m);
                    logged.fetch_add(1, std::memory_order_relaxed);
                }
                // Kept for the rest of the run: Qt's registry points at them.
                QMutexLocker locker(&keptMutex);
                for (auto &category : made)
                    kept.push_back(std::move(category));
                for (QByteArray &name : names)
                    keptNames.push_back(std::move(name));
            }));
            workers.back()->start();
        }
    }

    QByteArray report() const { return "CATEGORY-FLOOD " + QByteArray::number(logged.load()); }

    void stop()
    {
        stopping = true;
        endThreads(&workers);
    }

private:
    std::atomic<bool> stopping{false};
    std::atomic<qint64> logged{0};
    std::vector<QThread *> workers;
    QMutex keptMutex;
    std::deque<QByteArray> keptNames;
    std::vector<std::unique_ptr<QLoggingCategory>> kept;
};
CategoryFlood categoryFlood;

// Repeats an ordered scenario on a thread of its own until stopped, one
// repetition after the other and numbered on, so that a client can come
// while it runs; one repetition at a time keeps every step of the run in
// one order, across repetitions too.
class OrderedRun
{
public:
    void start(const QByteArray &scenario)
    {
        stopping = false;
        worker = QThread::create([this, scenario] {
            int repetitions = 0;
            while (!stopping.load(std::memory_order_relaxed))
                logOrdered(scenario, 1, repetitions++);
            done = repetitions;
        });
        worker->start();
    }

    // The repetitions logged.
    int stop()
    {
        stopping = true;
        worker->wait();
        delete worker;
        worker = nullptr;
        return done;
    }

private:
    std::atomic<bool> stopping{false};
    QThread *worker = nullptr;
    // Atomic for ThreadSanitizer, which does not see the wait for the
    // thread in a Qt that it did not instrument.
    std::atomic<int> done{0};
};
OrderedRun orderedRun;

// Runs work on the connector's own thread, and waits for it.
void onConnectorThread(const std::function<void()> &work)
{
    QMetaObject::invokeMethod(QQmlDebugConnector::instance(), work, Qt::BlockingQueuedConnection);
}

// On the connector's thread: first another thread logs a burst, which stays
// queued while this thread is busy here, then this thread logs its own.
void logOnConnectorBehindQueued(int own, int queued)
{
    onConnectorThread([own, queued] {
        QThread *other = QThread::create([queued] { logBurst(queued); });
        other->start();
        other->wait();
        delete other;
        logBurst(own);
    });
}

// Whether a client's connection is open, as the connector's thread sees it
// once it has handled what came before this call, and whether our service
// is enabled. Qt keeps the connection to itself; the plugin's own way of
// finding it finds it here too.
QByteArray connectionState()
{
    QByteArray state;
    onConnectorThread([&state] {
        QQmlDebugConnector *connector = QQmlDebugConnector::instance();
        QConnectionBacklog connection;
        connection.find(connector);
        const auto *socket = qobject_cast<const QAbstractSocket *>(connection.device());
        const bool connected = socket && socket->state() != QAbstractSocket::UnconnectedState;
        const QQmlDebugService *service = connector->service(QStringLiteral("DebugMessages"));
        state = QByteArray(connected ? "connected" : "unconnected") + ' '
                + (service && service->state() == QQmlDebugService::Enabled ? "enabled"
                                                                            : "off");
    });
    return state;
}

// A QLoggingCategory of that name, made on first use and kept, so that Qt's
// filtering of categories applies as in any application.
const QLoggingCategory &category(const QByteArray &name)
{
    static std::map<QByteArray, std::unique_ptr<QLoggingCategory>> categories;
    std::unique_ptr<QLoggingCategory> &made = categories[name];
    if (!made)
        made = std::make_unique<QLoggingCategory>(qstrdup(name.constData()));
    return *made;
}

void logInCategory(const QByteArray &name, int type, const QByteArray &text)
{
    const QMessageLogger logger("category.cpp", type, "logInCategory");
    switch (type) {
    case QtDebugMsg:
        logger.debug(category(name), "%s", text.constData());
        break;
    case QtInfoMsg:
        logger.info(category(name), "%s", text.constData());
        break;
    case QtCriticalMsg:
        logger.critical(category(name), "%s", text.constData());
        break;
    default:
        logger.warning(category(name), "%s", text.constData());
    }
}

void run(const QList<QByteArray> &words)
{
    const QByteArray command = words.value(0);
    const int count = words.value(1).toInt();
    // For the commands that end the application: how long the connector's
    // thread is kept busy before it begins.
    const int busyMs = words.value(2).toInt();
    if (busyMs > 0 && (command.startsWith("fatal") || command == "exit"))
        keepConnectorBusy(busyMs);
    if (command == "fields") {
        logFields();
    } else if (command == "threads") {
        logFromThreads(words.value(1).toInt(), words.value(2).toInt());
    } else if (command == "burst") {
        logBurst(count);
    } else if (command == "fixed") {
        // "fixed N" on this thread, as thread 0; "fixed N T" on T threads.
        const int threads = words.value(2).toInt();
        if (threads > 0)
            onThreads(threads, [count](int t) { logFixedSize(t, count); });
        else
            logFixedSize(0, count);
    } else if (command == "fatal") {
        burstThenFatal(count);
    } else if (command == "fatal-on-worker") {
        QThread *worker = QThread::create([count] { burstThenFatal(count); });
        worker->start();
        worker->wait();
    } else if (command == "fatal-returns") {
        fatalThatReturns(words.value(1));
    } else if (command == "exit") {
        logBurst(count);
        endingSince.start();
        std::exit(0);
    } else if (command == "busy") {
        keepConnectorBusy(count);
    } else if (command == "qthreadptr") {
        // This thread's QThread, as Qt's own %{qthreadptr} prints it.
        qSetMessagePattern(QStringLiteral("%{qthreadptr}"));
        say("QTHREADPTR " + qFormatLogMessage(QtDebugMsg, QMessageLogContext(), QString()).toUtf8());
        qSetMessagePattern(QString());
    } else if (command == "hold") {
        // The main thread stuck for that long, reading no input meanwhile:
        // the end of its input does not end the host then.
        QThread::msleep(ulong(count));
    } else if (command == "log-on-connector") {
        logOnConnectorBehindQueued(count, words.value(2).toInt());
    } else if (command == "long") {
        // One message longer than any frame the plugin makes of many.
        QMessageLogger("long.cpp", count, "long", "host.long").warning("%s", QByteArray(count, 'x').constData());
    } else if (command == "log-in") {
        // A category of any bytes, for filters that must match them exactly.
        const QByteArray category = words.value(1);
        QMessageLogger(nullptr, 0, nullptr, category.constData()).warning("%s", words.value(2).constData());
    } else if (command == "make-category") {
        category(words.value(1));
    } else if (command == "debug-enabled") {
        say("DEBUG-ENABLED " + QByteArray::number(category(words.value(1)).isDebugEnabled()));
    } else if (command == "log-category") {
        logInCategory(words.value(1), words.value(2).toInt(), words.value(3));
    } else if (command == "own-rules") {
        // The application's own rules, in QT_LOGGING_RULES syntax.
        QLoggingCategory::setFilterRules(
                QString::fromUtf8(words.value(1)).replace(QLatin1Char(';'), QLatin1Char('\n')));
    } else if (command == "many-categories") {
        // "many-categories N": N categories more, so that each change of
        // the rules walks long.
        static std::vector<QByteArray> names;
        static std::vector<std::unique_ptr<QLoggingCategory>> made;
        names.reserve(names.size() + size_t(count));
        for (int c = 0; c < count; ++c) {
            names.push_back("many." + QByteArray::number(qulonglong(names.size())));
            made.push_back(std::make_unique<QLoggingCategory>(names.back().constData()));
        }
    } else if (command == "category-flood") {
        // "category-flood T E": T threads, a new category every E messages;
        // "category-flood mark"; "category-flood stop".
        if (words.value(1) == "stop")
            categoryFlood.stop();
        else if (words.value(1) == "mark")
            say(categoryFlood.report());
        else
            categoryFlood.start(words.value(1).toInt(), qMax(1, words.value(2).toInt()));
    } else if (command == "guard") {
        // "guard start T P": T threads, P categories more; "guard stop".
        if (words.value(1) == "start")
            guardedFlood.start(words.value(2).toInt(), words.value(3).toInt());
        else
            say(guardedFlood.stop());
    } else if (command == "own-filter") {
        filterBelowOwn = QLoggingCategory::installFilter(ownCategoryFilter);
    } else if (command == "log") {
        qWarning("%s", words.value(1).constData());
    } else if (command == "ordered") {
        logOrdered(words.value(1), words.value(2).toInt());
    } else if (command == "ordered-until") {
        orderedRun.start(words.value(1));
    } else if (command == "ordered-stop") {
        say("ORDERED " + QByteArray::number(orderedRun.stop()));
    } else if (command == "handler") {
        const QtMessageHandler current = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(current);
        say(current == hostHandler      ? "HANDLER host"
            : current == overlayHandler ? "HANDLER overlay"
                                        : "HANDLER other");
    } else if (command == "overlay") {
        // "overlay chain" passes each message on, "overlay alone" keeps it;
        // "overlay off" puts back what it displaced.
        if (words.value(1) == "off") {
            qInstallMessageHandler(displacedByOverlay);
        } else {
            overlayChains = words.value(1) == "chain";
            displacedByOverlay = qInstallMessageHandler(overlayHandler);
        }
    } else if (command == "connection") {
        say("CONNECTION " + connectionState());
    } else if (command == "count") {
        say("COUNT " + QByteArray::number(handledCount.load()));
    } else if (command == "flood") {
        flood.start(count);
    } else if (command == "mark") {
        say(flood.report("MARK"));
    } else if (command == "stop") {
        flood.stop();
        say(flood.report("FLOODED"));
    } else if (command == "quit") {
        QCoreApplication::quit();
    }
    say("DONE " + command);
}
} // namespace

int main(int argc, char *argv[])
{
    // Registered before the plugin's own hook, so it runs after that.
    std::atexit(reportHeldUp);
    QmlDebuggingEnabler enabler;
    QCoreApplication app(argc, argv);
    countOnly = app.arguments().contains(QStringLiteral("--count-only"));
    qInstallMessageHandler(hostHandler);

    // With "block" this waits until a client has said hello.
    QQmlEngine engine;
    // "--log-at-once CATEGORY N": N debug messages in that category the
    // moment the engine is there, as an application that logs right after
    // its start.
    const QStringList arguments = app.arguments();
    if (const int atOnce = arguments.indexOf(QStringLiteral("--log-at-once")); atOnce > 0) {
        const QLoggingCategory &atOnceCategory = category(arguments.value(atOnce + 1).toUtf8());
        for (int m = 0; m < arguments.value(atOnce + 2).toInt(); ++m)
            QMessageLogger("once.cpp", m, "main").debug(atOnceCategory, "at-once %d", m);
    }
    say("PLUGIN " + servingPlugin());

    QFile input;
    input.open(stdin, QIODevice::ReadOnly);
    QSocketNotifier notifier(0, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        const QByteArray line = input.readLine().trimmed();
        if (line.isEmpty() && input.atEnd()) {
            QCoreApplication::quit();
            return;
        }
        run(line.split(' '));
    });
    // What the connector logged while it waited is not the test's.
    handledCount = 0;
    say("READY");
    const int status = app.exec();
    // As an application joins its threads once its loop has returned.
    flood.stop();
    say("ENDING");
    endingSince.start();
    return status;
}

// SPDX-License-Identifier: BSD-3-Clause
#include "inprocessdebugging.h"
#include "joiningthread.h"

#include <private/qqmldebugservice_p.h>

#include <QtCore/qtemporaryfile.h>
#include <QtTest/QtTest>

#include <cstdio>
#include <functional>
#include <future>
#include <unistd.h>

// Logging from inside the logging path: from the previous handler, from a
// receiver of the packets, and a previous handler that chains back to ours.
class tst_Nested : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void previousHandlerLogs();
    void receiverLogs();
    void previousHandlerChainsBackToUs();
    void previousHandlerWaitsForAnotherThread();

private:
    QQmlDebugService *service = nullptr;
    QMetaObject::Connection receiver;
};

namespace {
// What the previous handler does besides recording; set per test.
std::function<void(const QString &)> onPrevious;
QMutex recordMutex;
QStringList previousSaw;
QStringList packetsFor;
QtMessageHandler forwarding = nullptr;

void previousHandler(QtMsgType, const QMessageLogContext &, const QString &text)
{
    {
        QMutexLocker locker(&recordMutex);
        previousSaw << text;
    }
    if (onPrevious)
        onPrevious(text);
}

// Captures what is written to standard error while it lives: where Qt puts
// a message logged from inside a message handler.
class StandardErrorCapture
{
public:
    StandardErrorCapture()
    {
        file.open();
        std::fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(file.handle(), STDERR_FILENO);
    }
    ~StandardErrorCapture() { restore(); }
    QByteArray text()
    {
        restore();
        file.seek(0);
        return file.readAll();
    }

private:
    void restore()
    {
        if (saved < 0)
            return;
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }
    QTemporaryFile file;
    int saved = -1;
};

QString textOf(const QByteArray &packet)
{
    // Tag (11 bytes) and type (4), then the text as a byte array.
    const quint32 size = qFromBigEndian<quint32>(packet.constData() + 15);
    return QString::fromUtf8(packet.mid(19, int(size)));
}
} // namespace

void tst_Nested::initTestCase()
{
    service = startInProcessDebugging();
    QVERIFY(service);
}

void tst_Nested::init()
{
    previousSaw.clear();
    packetsFor.clear();
    onPrevious = nullptr;
    qInstallMessageHandler(previousHandler);
    receiver = connect(service, &QQmlDebugService::messageToClient, this,
                       [](const QString &, const QByteArray &packet) {
                           QMutexLocker locker(&recordMutex);
                           packetsFor << textOf(packet);
                       }, Qt::DirectConnection);
    setServiceState(service, QQmlDebugService::Enabled);
    forwarding = qInstallMessageHandler(previousHandler);
    qInstallMessageHandler(forwarding);
}

void tst_Nested::cleanup()
{
    setServiceState(service, QQmlDebugService::Unavailable);
    disconnect(receiver);
    onPrevious = nullptr;
    qInstallMessageHandler(nullptr);
}

void tst_Nested::previousHandlerLogs()
{
    onPrevious = [](const QString &text) {
        if (text == QLatin1String("outer"))
            qWarning("nested from the previous handler");
    };
    StandardErrorCapture capture;
    qWarning("outer");
    const QByteArray written = capture.text();

    // Qt does not hand a message logged inside a handler to any handler: it
    // writes it to standard error itself.
    QCOMPARE(previousSaw, QStringList{QStringLiteral("outer")});
    QCOMPARE(packetsFor, QStringList{QStringLiteral("outer")});
    QVERIFY2(written.contains("nested from the previous handler"), written.constData());
}

void tst_Nested::receiverLogs()
{
    const auto logging = connect(service, &QQmlDebugService::messageToClient, this,
                                 [] { qWarning("nested from the receiver"); },
                                 Qt::DirectConnection);
    StandardErrorCapture capture;
    qWarning("outer");
    const QByteArray written = capture.text();
    disconnect(logging);

    QCOMPARE(previousSaw, QStringList{QStringLiteral("outer")});
    QCOMPARE(packetsFor, QStringList{QStringLiteral("outer")});
    QVERIFY2(written.contains("nested from the receiver"), written.constData());
}

namespace {
QtMessageHandler displacedByOther = nullptr;
void otherParty(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    previousHandler(type, context, text);
    displacedByOther(type, context, text);
}
} // namespace

void tst_Nested::previousHandlerChainsBackToUs()
{
    // Another party installs over ours and chains to it; disabled and enabled
    // again, ours takes that party as its previous handler, and each chains
    // to the other.
    displacedByOther = qInstallMessageHandler(otherParty);
    QVERIFY(displacedByOther == forwarding);
    setServiceState(service, QQmlDebugService::Unavailable);
    setServiceState(service, QQmlDebugService::Enabled);

    forwarding(QtWarningMsg, QMessageLogContext(), QStringLiteral("round"));
    QCOMPARE(packetsFor, QStringList{QStringLiteral("round")});
    QCOMPARE(previousSaw, QStringList{QStringLiteral("round")});
}

void tst_Nested::previousHandlerWaitsForAnotherThread()
{
    // Like a log sink that hands messages to a worker and waits for it: the
    // worker's own message must get through while the first is being passed on.
    std::promise<void> peerHandled;
    JoiningThread peer;
    onPrevious = [&](const QString &text) {
        if (text == QLatin1String("peer")) {
            peerHandled.set_value();
        } else if (text == QLatin1String("waiting")) {
            peer = JoiningThread([] { qWarning("peer"); });
            QVERIFY2(peerHandled.get_future().wait_for(std::chrono::seconds(10))
                             == std::future_status::ready,
                     "the other thread's message was held up");
        }
    };
    qWarning("waiting");
    peer.join();
    QCOMPARE(previousSaw, QStringList({QStringLiteral("waiting"), QStringLiteral("peer")}));
    QCOMPARE(packetsFor, QStringList({QStringLiteral("waiting"), QStringLiteral("peer")}));
}

QTEST_GUILESS_MAIN(tst_Nested)
#include "tst_nested.moc"

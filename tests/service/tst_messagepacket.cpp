// SPDX-License-Identifier: BSD-3-Clause
#include "contextstring.h"
#include "handlerrecorder.h"

#include <qdebugmessageserviceimpl.h>

#include <private/qqmldebugconnector_p.h>

#include <QtCore/qendian.h>
#include <QtTest/QtTest>

// The bytes of the MESSAGE packet, and what reaches the previous handler.
class tst_MessagePacket : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs init() before each test function, and before each row of a table, and cleanup()
    // after it.
    void init();
    void cleanup();
    void fields_data();
    void fields();
    void fatalReachesClientBeforePreviousHandler();
    void streamVersionReadPerPacket();
    void timestampsFollowSynchronizedTimer();

private:
    // What init() replaced, held until cleanup() puts it back.
    QtMessageHandler testlibHandler = nullptr;
};

namespace {
// The 11 bytes that open a packet. streamVersionReadPerPacket() skips them by that number, so the
// two have to agree.
const QByteArray tag = QByteArray::fromHex("000000074d455353414745");

// Lets the test play the connector's part in agreeing a stream version.
struct StreamVersion : QQmlDebugConnector
{
    // The version is static in the connector, so it is shared by the whole process and outlasts a
    // test; init() sets it anew each time. Deriving is only for access: no object of this type is
    // made.
    static void set(int version) { s_dataStreamVersion = version; }
};

// Stays empty if the service sent nothing; if it sent several packets, the last one stands.
struct Capture
{
    QString name;
    QByteArray bytes;
};

Capture forward(QDebugMessageServiceImpl *service, QtMsgType type,
                const QMessageLogContext &context, const QString &text)
{
    Capture capture;
    // Without a receiver object the lambda runs directly within the emit, so the capture is filled
    // by the time forwardMessage returns. It refers to a local variable, so it has to be
    // disconnected before this function returns: some tests forward a second message through the
    // same service.
    const auto connection = QObject::connect(
            service, &QQmlDebugService::messageToClient,
            [&](const QString &name, const QByteArray &bytes) {
                capture.name = name;
                capture.bytes = bytes;
            });
    service->forwardMessage(type, context, text);
    QObject::disconnect(connection);
    return capture;
}

// Qt's setState only stores the state, so the service is told of the change by a call of its own.
// Forwarding does not depend on this: the last two tests get their packets without it.
void enable(QDebugMessageServiceImpl *service)
{
    service->setState(QQmlDebugService::Enabled);
    service->stateChanged(QQmlDebugService::Enabled);
}

qint64 timestampOf(const QByteArray &packet)
{
    // The timestamp is the packet's last 8 bytes, big-endian. The packet must be at least that
    // long, or the read would begin before its data.
    return qFromBigEndian<qint64>(packet.constData() + packet.size() - 8);
}
} // namespace

void tst_MessagePacket::init()
{
    testlibHandler = qInstallMessageHandler(HandlerRecorder::handlerA);
    // Drops what was recorded earlier, since fields() expects to find exactly one message.
    HandlerRecorder::take();
    StreamVersion::set(QDataStream::Qt_5_15);
}

void tst_MessagePacket::cleanup()
{
    // This also removes fatalRecorder, which its test installs and leaves in place.
    qInstallMessageHandler(testlibHandler);
}

void tst_MessagePacket::fields_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<QString>("text");
    // Fields 2 to 7: everything between the tag and the timestamp.
    QTest::addColumn<QByteArray>("expected");

    // A null array becomes a null pointer in the context and is written as the length ffffffff.
    // The empty arrays further down are written as length 0, so the two must not be interchanged.
    const QByteArray null;
    const QByteArray defaultCategory("default");
    // The order is type, text, file, line, function, category. Numbers and lengths take 4 bytes
    // each: 4 + (4 + 2) + 4 + 4 + 4 + (4 + 7) = 33, and with the 11 of the tag and the 8 of the
    // timestamp that makes 52.
    QTest::newRow("the 52-byte example")
        << int(QtWarningMsg) << null << 0 << null << defaultCategory << QStringLiteral("hi")
        << QByteArray::fromHex("00000001" "000000026869" "ffffffff" "00000000" "ffffffff"
                               "0000000764656661756c74");
    QTest::newRow("empty text")
        << int(QtDebugMsg) << null << 0 << null << defaultCategory << QStringLiteral("")
        << QByteArray::fromHex("00000000" "00000000" "ffffffff" "00000000" "ffffffff"
                               "0000000764656661756c74");
    QTest::newRow("null text")
        << int(QtDebugMsg) << null << 0 << null << defaultCategory << QString()
        << QByteArray::fromHex("00000000" "ffffffff" "ffffffff" "00000000" "ffffffff"
                               "0000000764656661756c74");
    QTest::newRow("empty context strings")
        << int(QtInfoMsg) << QByteArray("") << 0 << QByteArray("") << QByteArray("")
        << QStringLiteral("x")
        << QByteArray::fromHex("00000004" "0000000178" "00000000" "00000000" "00000000"
                               "00000000");
    QTest::newRow("null category")
        << int(QtInfoMsg) << null << 0 << null << null << QStringLiteral("x")
        << QByteArray::fromHex("00000004" "0000000178" "ffffffff" "00000000" "ffffffff"
                               "ffffffff");
    QTest::newRow("full context")
        << int(QtCriticalMsg) << QByteArray("main.cpp") << 42 << QByteArray("int main()")
        << QByteArray("app.net") << QStringLiteral("t")
        << QByteArray::fromHex("00000002" "0000000174" "000000086d61696e2e637070" "0000002a"
                               "0000000a696e74206d61696e2829" "000000076170702e6e6574");
    // One UTF-16 unit becomes two bytes, and the length written is that of the bytes, 2.
    QTest::newRow("non-ASCII text is UTF-8")
        << int(QtDebugMsg) << null << 0 << null << defaultCategory << QStringLiteral("\u00e9")
        << QByteArray::fromHex("00000000" "00000002c3a9" "ffffffff" "00000000" "ffffffff"
                               "0000000764656661756c74");
    QTest::newRow("NUL inside the text is counted")
        << int(QtDebugMsg) << null << 0 << null << defaultCategory
        << QString::fromUtf16(u"a\u0000b", 3)
        << QByteArray::fromHex("00000000" "00000003610062" "ffffffff" "00000000" "ffffffff"
                               "0000000764656661756c74");
    // Context strings are passed on byte for byte, unlike the text, which is converted. The
    // category needs its explicit length of 9 to hold the NUL at all; only the "c" before it is
    // expected in the packet.
    QTest::newRow("high bytes pass, strings end at NUL")
        << int(QtDebugMsg) << QByteArray("\x80\xff") << 1 << QByteArray("f\xe9")
        << QByteArray("c\0ignored", 9) << QStringLiteral("")
        << QByteArray::fromHex("00000000" "00000000" "0000000280ff" "00000001" "0000000266e9"
                               "0000000163");
    // 7 is the largest value QtMsgType can hold; beyond it the enum is undefined.
    QTest::newRow("out-of-range type, negative line")
        << 7 << null << -5 << null << defaultCategory << QStringLiteral("")
        << QByteArray::fromHex("00000007" "00000000" "ffffffff" "fffffffb" "ffffffff"
                               "0000000764656661756c74");
}

void tst_MessagePacket::fields()
{
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QByteArray, function);
    QFETCH(QByteArray, category);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);

    QDebugMessageServiceImpl service;
    enable(&service);
    QElapsedTimer clock;
    clock.start();
    service.synchronizeTime(clock);

    // The context stores bare pointers, so the fetched arrays have to outlive it.
    const QMessageLogContext context(orNull(file), line, orNull(function), orNull(category));
    // Both readings come from the timer given to the service, so the packet's timestamp has to lie
    // between them.
    const qint64 before = clock.nsecsElapsed();
    const Capture packet = forward(&service, QtMsgType(type), context, text);
    const qint64 after = clock.nsecsElapsed();

    QCOMPARE(packet.name, QStringLiteral("DebugMessages"));
    // Checked before the slices below, which rely on the packet having this length.
    QCOMPARE(packet.bytes.size(), tag.size() + expected.size() + 8);
    QCOMPARE(packet.bytes.left(tag.size()), tag);
    QCOMPARE(packet.bytes.mid(tag.size(), expected.size()), expected);
    QVERIFY(timestampOf(packet.bytes) >= before);
    QVERIFY(timestampOf(packet.bytes) <= after);

    // The previous handler sees the message exactly as it was logged.
    const QVector<RecordedMessage> chained = HandlerRecorder::take();
    QCOMPARE(chained.size(), 1);
    QCOMPARE(chained.first().handler, 'A');
    QCOMPARE(int(chained.first().type), type);
    QCOMPARE(chained.first().text, text);
    // QString compares null and empty as equal, so the difference is checked separately.
    QCOMPARE(chained.first().text.isNull(), text.isNull());
    QCOMPARE(chained.first().file, QByteArray(orNull(file)));
    QCOMPARE(chained.first().line, line);
    QCOMPARE(chained.first().function, QByteArray(orNull(function)));
    // Going through the pointer cuts the expected value at its first NUL, as the handler sees it.
    QCOMPARE(chained.first().category, QByteArray(orNull(category)));
}

namespace {
// Points to a local list of the test below while that test runs, and is followed only for a fatal
// message.
QStringList *callOrder = nullptr;
void fatalRecorder(QtMsgType type, const QMessageLogContext &, const QString &)
{
    if (type == QtFatalMsg)
        callOrder->append(QStringLiteral("previous handler"));
}
} // namespace

void tst_MessagePacket::fatalReachesClientBeforePreviousHandler()
{
    // Declared before the service, so that it outlives the connection that appends to it.
    QStringList order;
    callOrder = &order;
    qInstallMessageHandler(fatalRecorder);
    QDebugMessageServiceImpl service;
    enable(&service);
    connect(&service, &QQmlDebugService::messageToClient, this,
            [&] { order.append(QStringLiteral("client")); });

    // A previous handler may end the process on a fatal message, and a packet sent after it would
    // be lost. Calling forwardMessage directly instead of qFatal keeps the test itself alive.
    service.forwardMessage(QtFatalMsg, QMessageLogContext(), QStringLiteral("fatal"));
    QCOMPARE(order, QStringList({QStringLiteral("client"), QStringLiteral("previous handler")}));
    callOrder = nullptr;
}

void tst_MessagePacket::streamVersionReadPerPacket()
{
    QDebugMessageServiceImpl service;
    const QMessageLogContext context;

    // Below version 6 the stream writes a null array like an empty one.
    StreamVersion::set(QDataStream::Qt_3_1);
    const QByteArray old = forward(&service, QtDebugMsg, context, QString()).bytes;
    StreamVersion::set(QDataStream::Qt_5_15);
    const QByteArray current = forward(&service, QtDebugMsg, context, QString()).bytes;

    // After the 11 bytes of the tag come 4 of the type, 0 for debug, and 4 of the text's length.
    // Only that length differs between the versions, with the same service sending both packets.
    QCOMPARE(old.mid(11, 8), QByteArray::fromHex("00000000" "00000000"));
    QCOMPARE(current.mid(11, 8), QByteArray::fromHex("00000000" "ffffffff"));
}

void tst_MessagePacket::timestampsFollowSynchronizedTimer()
{
    QElapsedTimer earlier;
    earlier.start();
    // Sets the two time bases apart, so a timestamp tells which it came from.
    QTest::qSleep(50);
    QDebugMessageServiceImpl service;
    const QMessageLogContext context;

    const qint64 own = timestampOf(forward(&service, QtDebugMsg, context, QString()).bytes);
    service.synchronizeTime(earlier);
    const qint64 before = earlier.nsecsElapsed();
    const qint64 synced = timestampOf(forward(&service, QtDebugMsg, context, QString()).bytes);
    const qint64 after = earlier.nsecsElapsed();

    QVERIFY(own >= 0);
    // The service was made after the sleep, so its own time lags the earlier timer by about 50 ms.
    // Asking for 40 ms, in nanoseconds, leaves some margin, while a timestamp from the earlier
    // timer would be almost equal to the reading.
    QVERIFY2(own < before - 40 * 1000 * 1000, QByteArray::number(own));
    QVERIFY(synced >= before);
    QVERIFY(synced <= after);
}

QTEST_GUILESS_MAIN(tst_MessagePacket)
#include "tst_messagepacket.moc"

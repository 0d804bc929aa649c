// SPDX-License-Identifier: BSD-3-Clause
#include "fakeapplication.h"

#include <framereader.h>

#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtTest/QtTest>

#include <memory>


// qtlogcat against a fake application that sends what a broken or hostile
// peer might: each case must end in a clear error, never a crash or a hang.
class tst_MalformedInput : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs each slot with the one of the same name plus _data, so renaming one without
    // the other leaves the test without its rows. The slots run in the order declared here, on one
    // object, which lets hung carry from one row to the next.
    void input_data();
    void input();
    void silentPeer();
    void firstConnection_data();
    void firstConnection();
    void invalidUtf8InJson();
    void followPastAFrameCutOff();

private:
    // qtlogcat against a peer that sends these bytes to it, then closes
    // the connection if told to.
    LogcatRun runAgainstPeer(const QByteArray &sent, bool thenClose,
                             const QStringList &arguments = {});

    // A qtlogcat that hung on one row would hang on the others too: the
    // first hang decides them all.
    bool hung = false;
};

namespace {
// Writes a bare quint32 as readily as a string or a list, so a row can state a count and leave out
// the bytes it promises.
template<typename... Fields>
QByteArray encode(const Fields &...fields)
{
    return FakeApplication::encode(fields...);
}

QByteArray hello(const QStringList &services, qint32 version = FakeApplication::streamVersion)
{
    return FakeApplication::hello(services, version);
}

// Wraps one message packet in a frame from the service, ready to follow a hello. The packet's own
// length is written as it is, so a cut or padded packet still sits in a consistent frame.
QByteArray service(const QByteArray &packet)
{
    return FakeApplication::service({packet});
}

// The defaults give the message that input() and followPastAFrameCutOff() expect to see printed.
// Changing one means changing their expected lines too: the time 1500000000 is in nanoseconds and
// prints as 1.500.
QByteArray messagePacket(const QByteArray &tag = "MESSAGE", const QByteArray &text = "text",
                         const QByteArray &category = "cat")
{
    return FakeApplication::messagePacket(QtWarningMsg, text, "f.cpp", 3, "fn", category,
                                          1500000000, tag);
}

const QByteArray helloOffering = FakeApplication::helloOffering();
// No row of input_data() expects this text, so input() can take it as the mark of a client that
// stalled. silentPeer() checks the whole sentence.
const QByteArray helloTimeoutError = "no hello within";
} // namespace

// Each row gives the peer's bytes, whether it then closes, the exit status and a piece of the
// error. Where thenClose is false the peer stays connected, so the client has to end by its own
// judgement of the bytes. Status 4 stands for malformed data, 3 for a missing service, 5 for a
// close before the handshake.
void tst_MalformedInput::input_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("thenClose");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("error");

    // The name that opens a control frame. Rows append the fields after it by hand, to stop or lie
    // at a chosen point.
    const QByteArray name = encode(QStringLiteral("QDeclarativeDebugClient"));
    const QByteArray packet = messagePacket();

    QTest::newRow("closed before the hello, as for a second client") << QByteArray() << true << 5
                                                     << QByteArray("before the handshake");
    // The length is read as four little-endian bytes: "HTTP" is 48 54 54 50, so 0x50545448, which
    // is 1347703880.
    QTest::newRow("an HTTP server's answer")
        << QByteArray("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n") << false << 4
        << QByteArray("does not answer as a Qt debug server: frame length 1347703880 exceeds");
    // The number after the name is the operation. The hello rows below put 0 there; this frame has
    // 1, so it is well formed but not a hello.
    QTest::newRow("a first frame that is not the hello")
        << FrameReader::frame(encode(QStringLiteral("QDeclarativeDebugClient"), qint32(1)))
        << false << 4 << QByteArray("does not answer as a Qt debug server: its first frame is not the hello");
    // The one row with an empty error, which sends input() down its success branch. It shows that
    // the bytes the other rows damage are accepted when whole.
    QTest::newRow("well-formed, then closed") << helloOffering + service(packet) << true << 0
                                              << QByteArray();
    // A frame's length counts its own four bytes, so 4 is the least it can be; 03000000 is 3.
    QTest::newRow("frame length below 4") << QByteArray::fromHex("03000000") << false << 4
                                          << QByteArray("frame length 3 is below");
    // Little-endian 0x7fffffff, the largest positive int. It must be refused from the length
    // alone, as the peer sends nothing more and does not close.
    QTest::newRow("frame length above the cap") << QByteArray::fromHex("ffffff7f") << false << 4
                                                << QByteArray("exceeds the limit");
    // The length says 16 bytes and only 7 arrive, the four of the length and "abc". Without the
    // close the client would rightly wait for the rest, so thenClose has to be true.
    QTest::newRow("closed inside a frame") << QByteArray::fromHex("10000000") + "abc" << true
                                           << 4 << QByteArray("closed in the middle of a frame");
    // The same cut as above, but after a good hello and message: the error is now about an
    // application that ended, not about a peer of the wrong kind.
    QTest::newRow("closed inside a frame after the hello")
        << helloOffering + service(packet) + QByteArray::fromHex("10000000") + "abc" << true << 4
        << QByteArray("qtlogcat: the connection closed in the middle of a frame: the application "
                      "ended abruptly, its last messages are lost\n");
    // Two bytes, fewer than the four that a string's count alone takes.
    QTest::newRow("frame without a name") << FrameReader::frame(QByteArray::fromHex("0000")) << false << 4
                                          << QByteArray("does not start with a name");
    QTest::newRow("control frame without operation") << FrameReader::frame(name) << false << 4
                                                     << QByteArray("before its operation");
    QTest::newRow("truncated hello") << FrameReader::frame(name + encode(qint32(0), qint32(1))) << false << 4
                                     << QByteArray("hello is truncated");
    // 0x40000000 strings of at least 4 bytes each make 2^32 bytes, which wraps to 0 in 32 bits: a
    // check that multiplies in that width would let the count through.
    QTest::newRow("service count runs past the frame")
        << FrameReader::frame(name + encode(qint32(0), qint32(1), quint32(0x40000000))) << false << 4
        << QByteArray("lists run past the frame");
    // 0x10000000 doubles of 8 bytes each make 2^31 bytes, one more than a signed int holds. The
    // service list before it is valid, so the reader gets as far as this second count.
    QTest::newRow("version count runs past the frame")
        << FrameReader::frame(name + encode(qint32(0), qint32(1), QStringList{QStringLiteral("DebugMessages")},
                               quint32(0x10000000)))
        << false << 4 << QByteArray("lists run past the frame");
    QTest::newRow("hello without stream version")
        << FrameReader::frame(name + encode(qint32(0), qint32(1), QStringList(), QList<double>())) << false
        << 4 << QByteArray("ends before its stream version");
    QTest::newRow("unreadable stream version")
        << hello({QStringLiteral("DebugMessages")}, 0) << false << 4
        << QByteArray("names stream version 0");
    QTest::newRow("hello twice") << helloOffering + helloOffering << false << 4
                                 << QByteArray("said hello twice");
    QTest::newRow("service traffic before the hello") << service(packet) << false << 4
                                                      << QByteArray("before the server's hello");
    // The hello itself is valid here, hence status 3 and not 4. The error lists the services in
    // the order the hello gave them.
    QTest::newRow("service not offered")
        << hello({QStringLiteral("V8Debugger"), QStringLiteral("QmlInspector")}) << false << 3
        << QByteArray("does not offer \"DebugMessages\"; it offers: V8Debugger, QmlInspector");
    QTest::newRow("no services offered") << hello({}) << false << 3
                                         << QByteArray("offers no debug services");
    // The packet claims 100 bytes and 3 follow, while the frame around it has a correct length:
    // only the inner count is wrong.
    QTest::newRow("message runs past its frame")
        << helloOffering + FrameReader::frame(encode(QStringLiteral("DebugMessages"), quint32(100)) + "abc")
        << false << 4 << QByteArray("runs past the end of its frame");
    // As long as the real tag, so that every later field stays in place and only the comparison of
    // the tag can fail.
    QTest::newRow("tag is not MESSAGE") << helloOffering + service(messagePacket("MESSAGX"))
                                        << false << 4 << QByteArray("tag is \"MESSAGX\"");
    QTest::newRow("empty packet") << helloOffering + service(QByteArray("")) << false << 4
                                  << QByteArray("ends inside its tag field");
    // 11 bytes are the tag, a count of 4 and the 7 letters of MESSAGE; 4 are the message type; the
    // last 6 are the text's count and "te", half of its four letters.
    QTest::newRow("truncated inside the text")
        << helloOffering + service(packet.left(11 + 4 + 6)) << false << 4
        << QByteArray("ends inside its text field");
    // The timestamp is the packet's last field, so dropping three bytes cuts into it and leaves
    // all the others whole.
    QTest::newRow("truncated inside the timestamp")
        << helloOffering + service(packet.left(packet.size() - 3)) << false << 4
        << QByteArray("ends inside its timestamp field");
    // Still positive as a signed int, so this row tests the comparison with the bytes left; the
    // rows after it test the sign.
    QTest::newRow("text count runs past the packet")
        << helloOffering
               + service(encode(QByteArray("MESSAGE"), qint32(0), quint32(0x7fffff00)) + "xy")
        << false << 4 << QByteArray("ends inside its text field");
    // Counts of 2^31 and more, negative if read as an int.
    QTest::newRow("text count of 2^31")
        << helloOffering
               + service(encode(QByteArray("MESSAGE"), qint32(0), quint32(0x80000000)) + "xy")
        << false << 4 << QByteArray("ends inside its text field");
    // Reads as -2 in a signed int. One more would be 0xffffffff, which QDataStream writes for a
    // null byte array, a case of its own.
    QTest::newRow("text count of 2^32 - 2")
        << helloOffering
               + service(encode(QByteArray("MESSAGE"), qint32(0), quint32(0xfffffffe)) + "xy")
        << false << 4 << QByteArray("ends inside its text field");
    QTest::newRow("packet count of 2^31")
        << helloOffering + FrameReader::frame(encode(QStringLiteral("DebugMessages"), quint32(0x80000000)) + "abc")
        << false << 4 << QByteArray("runs past the end of its frame");
    QTest::newRow("service count of 2^31")
        << FrameReader::frame(name + encode(qint32(0), qint32(1), quint32(0x80000000))) << false << 4
        << QByteArray("lists run past the frame");
    // One service is announced, which passes the check of the count; it is the length of that
    // service's name that runs past the frame.
    QTest::newRow("service name of 2^31 bytes")
        << FrameReader::frame(name + encode(qint32(0), qint32(1), quint32(1), quint32(0x80000000)) + "ab")
        << false << 4 << QByteArray("hello is truncated");
    QTest::newRow("frame name of 2^31 bytes")
        << FrameReader::frame(encode(quint32(0x80000000)) + "ab") << false << 4
        << QByteArray("does not start with a name");
    // Every field reads correctly here, so the packet is refused only because the reader also
    // checks that nothing is left over.
    QTest::newRow("bytes after the timestamp") << helloOffering + service(packet + "zz") << false
                                               << 4 << QByteArray("2 bytes after its timestamp");
}

// The peer lives until the run is over, as it is destroyed on return. A timeout is recorded here,
// before any check in the caller can leave the test.
LogcatRun tst_MalformedInput::runAgainstPeer(const QByteArray &sent, bool thenClose,
                                             const QStringList &arguments)
{
    FakeApplication peer(sent, thenClose);
    const LogcatRun run = runLogcat(arguments + QStringList{QString::number(peer.port())});
    // Only ever set, never cleared: a later run that ends well must not hide an earlier hang.
    hung = hung || run.timedOut;
    return run;
}

void tst_MalformedInput::input()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, thenClose);
    QFETCH(int, status);
    QFETCH(QByteArray, error);

    // Fails the remaining rows at once instead of waiting out a timeout on each.
    if (hung)
        QFAIL("qtlogcat did not end on an earlier row");
    const LogcatRun run = runAgainstPeer(sent, thenClose);
    // Ended only by its own bound for a peer that never says hello, where
    // the row expected something else: it would sit that out on every row.
    hung = hung || run.errors.contains(helloTimeoutError);
    // A failed QCOMPARE returns from the test, so hung has to be updated before this line.
    QCOMPARE(run.status, status);
    if (error.isEmpty()) {
        QCOMPARE(run.errors, QByteArray());
        QVERIFY(run.output.endsWith("warning  cat f.cpp:3 fn: text\n"));
    } else {
        // The prefix shows that the tool itself reported the error; a crash or a library's warning
        // would not begin with it.
        QVERIFY2(run.errors.startsWith("qtlogcat: ") && run.errors.contains(error),
                 run.errors.constData());
    }
}

void tst_MalformedInput::silentPeer()
{
    // A peer that accepts the connection and says nothing, as a server of
    // another protocol may: the client's own bound ends the wait, here
    // shortened by its test hook.
    FakeApplication peer(QByteArray(), false);
    QProcess tool;
    // setProcessEnvironment() replaces the whole environment, so the hook is added to a copy of
    // the current one, which keeps what the tool needs to start.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DEBUGMESSAGES_TEST_HELLO_TIMEOUT_MS"), QStringLiteral("400"));
    tool.setProcessEnvironment(environment);
    // Started before the process, so its startup counts as well: a slow machine can only lengthen
    // the time measured, never bring it below 400.
    QElapsedTimer running;
    running.start();
    tool.start(QStringLiteral(LOGCAT), {QString::number(peer.port())});
    QVERIFY(tool.waitForStarted());
    // Runs the event loop while it waits, and allows far more than the 400 ms, so only a real hang
    // fails here.
    QTRY_COMPARE_WITH_TIMEOUT(tool.state(), QProcess::NotRunning, 10000);
    // Not before its bound: the sentence says the peer had all of it.
    QVERIFY2(running.elapsed() >= 400, QByteArray::number(running.elapsed()).constData());
    QCOMPARE(tool.exitCode(), 4);
    const QByteArray errors = tool.readAllStandardError();
    // Compares the end only, as the message begins with the address and its changing port. The 0.4
    // seconds are the 400 ms set above.
    QVERIFY2(errors.endsWith("does not answer as a Qt debug server: no hello within 0.4 seconds; "
                             "another program holds it, and the application cannot listen there "
                             "(Qt says \"Unable to listen\"): start the application on a free "
                             "port\n"),
             errors.constData());
}

// Unlike the rows of input_data(), these hold the entire message, so a change to the tool's
// wording has to be made here too.
void tst_MalformedInput::firstConnection_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("status");
    // %1 is the port.
    QTest::addColumn<QString>("error");

    // Each with a status of its own, and what to do about it.
    QTest::newRow("nothing listens") << QStringLiteral("none") << 6
        << QStringLiteral("qtlogcat: nothing listens at 127.0.0.1:%1 (Connection refused): start "
                          "the application with -qmljsdebugger=port:%1,block,services:"
                          "DebugMessages (see qtlogcat --help for one without QML), or give "
                          "--wait SECONDS to wait for it\n");
    // The same peer as the first row of input_data(). "Twice" says that the tool connected again
    // before it gave up, which is how it tells this case from the next one.
    QTest::newRow("closes before its hello, again and again") << QStringLiteral("turns away") << 5
        << QStringLiteral("qtlogcat: 127.0.0.1:%1 closed the connection before the handshake, "
                          "twice: another client is probably connected to the application (Qt's "
                          "debug server serves one at a time; --wait SECONDS waits until it "
                          "goes), or another program holds the port (Qt says \"Unable to "
                          "listen\"): start the application on a free port\n");
    QTest::newRow("closes before its hello, then listens no more") << QStringLiteral("ends") << 7
        << QStringLiteral("qtlogcat: the application closed the connection before the handshake "
                          "and no longer listens at 127.0.0.1:%1: it ended as it started; its "
                          "own output says why\n");
    QTest::newRow("another protocol's server") << QStringLiteral("talks") << 4
        << QStringLiteral("qtlogcat: 127.0.0.1:%1 does not answer as a Qt debug server: frame "
                          "length 1347703880 exceeds the limit of 67108864 bytes; another "
                          "program holds it, and the application cannot listen there (Qt says "
                          "\"Unable to listen\"): start the application on a free port\n");
}

void tst_MalformedInput::firstConnection()
{
    QFETCH(QString, peer);
    QFETCH(int, status);
    QFETCH(QString, error);

    std::unique_ptr<FakeApplication> application;
    quint16 port = 0;
    // The names here must match the first column of firstConnection_data(): one that is not
    // recognised falls through to the HTTP answer.
    if (peer == QLatin1String("none")) {
        // A port that was free a moment ago, and is again.
        QTcpServer free;
        QVERIFY(free.listen(QHostAddress::LocalHost));
        // The number outlives the server, which closes at the end of this block; the tool then
        // finds the port refused.
        port = free.serverPort();
    } else if (peer == QLatin1String("turns away")) {
        application.reset(new FakeApplication(QByteArray(), true));
    } else if (peer == QLatin1String("ends")) {
        // One entry for one connection: the peer closes it without a hello and then stops
        // listening, so the tool's second attempt is refused.
        application.reset(new FakeApplication(QByteArrayList{QByteArray()}));
    } else {
        application.reset(new FakeApplication(
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false));
    }
    if (application)
        port = application->port();
    const LogcatRun run = runLogcat({QString::number(port)});
    QCOMPARE(run.status, status);
    // arg() replaces every %1, so a message that names the port twice is filled in by one call.
    QCOMPARE(QString::fromUtf8(run.errors), error.arg(port));
    QCOMPARE(run.output, QByteArray());
}

void tst_MalformedInput::invalidUtf8InJson()
{
    // Only a peer can send text that is not UTF-8: the plugin encodes
    // Qt's strings. The JSON stays valid, and the exact bytes are kept.
    const QByteArray text = "ok \xff\xfe end";
    const QByteArray category = "caf\xe9";
    const LogcatRun run = runAgainstPeer(helloOffering + service(messagePacket("MESSAGE", text, category)),
                                   true, {QStringLiteral("--json")});
    QCOMPARE(run.status, 0);
    QJsonParseError error;
    // fromJson() refuses anything but white space after the object, so this also checks that one
    // message gives exactly one object.
    const QJsonObject object = QJsonDocument::fromJson(run.output, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // Each of the two bad bytes becomes one U+FFFD, so the text alone no longer tells which bytes
    // they were; the Base64 copy checked next does.
    QCOMPARE(object.value(QLatin1String("text")).toString(),
             QStringLiteral("ok \ufffd\ufffd end"));
    QCOMPARE(QByteArray::fromBase64(object.value(QLatin1String("textBase64")).toString().toLatin1()),
             text);
    QCOMPARE(object.value(QLatin1String("category")).toString(), QStringLiteral("caf\ufffd"));
    QCOMPARE(QByteArray::fromBase64(
                     object.value(QLatin1String("categoryBase64")).toString().toLatin1()),
             category);
    // Valid fields carry no copy.
    QVERIFY(!object.contains(QLatin1String("fileBase64")));
}

void tst_MalformedInput::followPastAFrameCutOff()
{
    // As an application killed while it sends: --follow waits for its next
    // run, here the same peer again.
    FakeApplication peer(helloOffering + service(messagePacket())
                                 + QByteArray::fromHex("10000000") + "abc",
                         true);
    // Without --color=never the output could hold colour codes and miss the exact lines compared
    // below.
    const LogcatRun run = followLogcat(
            {QStringLiteral("--color=never"), QString::number(peer.port())}, "run 2 --");
    QVERIFY(!run.timedOut);
    // The same bytes end with status 4 in input_data(); with --follow the cut is reported but does
    // not decide the status.
    QCOMPARE(run.status, 0);
    const QByteArray &errors = run.errors;
    // Only the start is compared, here and for the output, since the peer sends the same bytes
    // again and the second run may already have added its own lines.
    QVERIFY2(errors.startsWith("qtlogcat: the connection closed in the middle of a frame: the "
                               "application ended abruptly"),
             errors.constData());
    QVERIFY(run.output.startsWith("     1.500 warning  cat f.cpp:3 fn: text\n"
                              "-- the application started again: run 2 --\n"));
}

QTEST_GUILESS_MAIN(tst_MalformedInput)
#include "tst_malformedinput.moc"

// SPDX-License-Identifier: BSD-3-Clause
#include "inprocessdebugging.h"

#include <qclientpresence.h>

#include <private/qqmldebugconnector_p.h>

#include <QtCore/qbuffer.h>
#include <QtNetwork/qtcpsocket.h>
#include <QtTest/QtTest>

#include <memory>

// A client's coming and going as the presence sees it on the connector: each
// connection is a child of the connector that a device sends to, as Qt's
// server makes one for each client.
class tst_Presence : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void newClientWhileTheOldDeviceIsOpen_data();
    void newClientWhileTheOldDeviceIsOpen();
    void goneBeforeItWasWatched();
    void arrivesWithTheAnswerToItsHello_data();
    void arrivesWithTheAnswerToItsHello();

private:
    QQmlDebugConnector *connector = nullptr;
};

namespace {
// One client's connection: the server's object for it, and the device that
// it reads, as the server's packet protocol does.
struct Connection
{
    explicit Connection(QObject *connector)
        : protocol(new QObject(connector))
    {
        device.open(QIODevice::ReadWrite);
        QObject::connect(&device, &QIODevice::readyRead, protocol.get(), [] {});
    }

    std::unique_ptr<QObject> protocol;
    QBuffer device;
};

// Whether everything posted to the context's thread before has run, within
// a bound.
bool runPosted(QObject *context)
{
    bool ran = false;
    QMetaObject::invokeMethod(context, [&ran] { ran = true; }, Qt::QueuedConnection);
    QDeadlineTimer deadline(5000);
    while (!ran && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return ran;
}
} // namespace

void tst_Presence::initTestCase()
{
    QVERIFY(startInProcessDebugging());
    connector = QQmlDebugConnector::instance();
    QVERIFY(connector);
    QVERIFY(!connector->blockingMode());
}

enum OldDevice { LeftOpen, Closed, Deleted };
Q_DECLARE_METATYPE(OldDevice)

void tst_Presence::newClientWhileTheOldDeviceIsOpen_data()
{
    // Qt's server deletes the old connection only as the next one comes, and
    // a socket whose peer went stays open until then.
    QTest::addColumn<OldDevice>("oldDeviceThen");
    QTest::newRow("old device left open") << LeftOpen;
    QTest::newRow("old device closed after the new client came") << Closed;
    QTest::newRow("old connection deleted after the new client came") << Deleted;
}

void tst_Presence::newClientWhileTheOldDeviceIsOpen()
{
    QFETCH(OldDevice, oldDeviceThen);

    QClientPresence presence(connector);
    QByteArrayList events;
    connect(&presence, &QClientPresence::clientArrived, this, [&] { events << "arrived"; });
    connect(&presence, &QClientPresence::clientLeft, this, [&] { events << "left"; });

    auto old = std::make_unique<Connection>(connector);
    presence.serviceEnabled();
    QCOMPARE(presence.connection(), &old->device);
    QVERIFY(presence.isClientReading());

    // The next client connects; the old device is still open.
    Connection next(connector);
    QVERIFY(runPosted(&presence));
    QVERIFY(old->device.isOpen());
    // The server answers the next client's hello: its first write.
    next.device.write("hello");
    QVERIFY(runPosted(&presence));
    QCOMPARE(events, QByteArrayList({"left", "arrived"}));
    QVERIFY(presence.isClientReading());
    QCOMPARE(presence.connection(), &next.device);

    // What becomes of the old device afterwards is no news of the client there now.
    switch (oldDeviceThen) {
    case LeftOpen:
        break;
    case Closed:
        old->device.close();
        break;
    case Deleted:
        old.reset();
        break;
    }
    QVERIFY(runPosted(&presence));
    QCOMPARE(events, QByteArrayList({"left", "arrived"}));
    QVERIFY(presence.isClientReading());
    QCOMPARE(presence.connection(), &next.device);
}

// A client's socket as Qt's server has one, whose state and signals the
// test decides.
class StandInSocket : public QTcpSocket
{
public:
    StandInSocket()
    {
        setSocketState(QAbstractSocket::ConnectedState);
        QIODevice::open(QIODevice::ReadWrite);
    }
    // As Qt's server keeps it until the next client connects: still open, no
    // longer connected.
    void peerGoes() { setSocketState(QAbstractSocket::UnconnectedState); }
};

// A client that says hello and goes before anything is handed over to it,
// or asked of its connection: its socket's end came while nobody watched
// it, and the first look at the connection must see the client gone, so
// that its rules end and the next history starts.
void tst_Presence::goneBeforeItWasWatched()
{
    QClientPresence presence(connector);
    QByteArrayList events;
    connect(&presence, &QClientPresence::clientArrived, this, [&] { events << "arrived"; });
    connect(&presence, &QClientPresence::clientLeft, this, [&] { events << "left"; });

    const std::unique_ptr<QObject> protocol(new QObject(connector));
    StandInSocket socket;
    connect(&socket, &QIODevice::readyRead, protocol.get(), [] {});
    presence.serviceEnabled();
    socket.peerGoes();
    QVERIFY(runPosted(&presence));
    QVERIFY(socket.isOpen());

    QCOMPARE(presence.connection(), nullptr);
    QCOMPARE(events, QByteArrayList({"left"}));
    QVERIFY(!presence.isClientReading());
    QCOMPARE(presence.connection(), nullptr);
    QCOMPARE(events, QByteArrayList({"left"}));
}

void tst_Presence::arrivesWithTheAnswerToItsHello_data()
{
    QTest::addColumn<bool>("sendsAfterItsHello");
    QTest::newRow("sends nothing after its hello") << false;
    QTest::newRow("sends more before the answer") << true;
}

// Without blocking, Qt's server answers a next client's hello on its own: the
// answer, the first write on the new socket, is what makes it a reader,
// whether or not the client sends anything more.
void tst_Presence::arrivesWithTheAnswerToItsHello()
{
    QFETCH(bool, sendsAfterItsHello);

    QClientPresence presence(connector);
    QByteArrayList events;
    connect(&presence, &QClientPresence::clientArrived, this, [&] { events << "arrived"; });
    connect(&presence, &QClientPresence::clientLeft, this, [&] { events << "left"; });
    Connection old(connector);
    presence.serviceEnabled();
    QCOMPARE(presence.connection(), &old.device);

    const std::unique_ptr<QObject> protocol(new QObject(connector));
    StandInSocket next;
    connect(&next, &QIODevice::readyRead, protocol.get(), [] {});
    QVERIFY(runPosted(&presence));
    QCOMPARE(events, QByteArrayList({"left"}));
    if (sendsAfterItsHello) {
        emit next.readyRead();
        QVERIFY(runPosted(&presence));
        QCOMPARE(events, QByteArrayList({"left"}));
        QVERIFY(!presence.isClientReading());
    }
    emit next.bytesWritten(16);
    QVERIFY(runPosted(&presence));
    QCOMPARE(events, QByteArrayList({"left", "arrived"}));
    QVERIFY(presence.isClientReading());
    QCOMPARE(presence.connection(), &next);
}

QTEST_GUILESS_MAIN(tst_Presence)
#include "tst_presence.moc"

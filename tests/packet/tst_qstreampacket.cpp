// SPDX-License-Identifier: BSD-3-Clause
#include <qstreampacket.h>

#include <QtTest/QtTest>

// Drives QStreamPacket as a writer, built from a version alone, and as a reader, built from a
// version and a byte array, and checks the bytes, status and position it reports. The slots ending
// in _data fill tables, and Qt Test runs the slot of the same name without that ending once for
// each row. Every test builds its own packets, so no state passes between them. Expected bytes are
// mostly spelled out in big-endian hex, which catches a changed encoding even where writing and
// reading still agree.
class tst_QStreamPacket : public QObject
{
    Q_OBJECT

private slots:
    void emptyPacket();
    void writtenBytes_data();
    void writtenBytes();
    void readBack_data();
    void readBack();
    void clearAfterWriting();
    void clearEmptyPacket();
    void compactData();
    void readMode();
    void reserveHoldsTheBytes();
};

// Pinned, so that the expected bytes stay the same when the tests are built with a newer Qt, whose
// streams default to a newer format.
static const int currentVersion = QDataStream::Qt_5_15;

void tst_QStreamPacket::emptyPacket()
{
    // Differs from currentVersion, so version() has to give back what the constructor was told.
    QStreamPacket packet(QDataStream::Qt_5_12);
    QVERIFY(packet.data().isEmpty());
    QVERIFY(packet.compactData().isEmpty());
    QCOMPARE(packet.version(), int(QDataStream::Qt_5_12));
    QCOMPARE(packet.byteOrder(), QDataStream::BigEndian);
    QCOMPARE(packet.device()->pos(), qint64(0));
}

using Writer = std::function<void(QDataStream &)>;
// The test table stores its cells as metatypes, so addColumn and QFETCH need the function type
// declared as one.
Q_DECLARE_METATYPE(Writer)

void tst_QStreamPacket::writtenBytes_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<Writer>("write");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("int32 1 big-endian")
        << currentVersion << Writer([](QDataStream &s) { s << qint32(1); })
        << QByteArray::fromHex("00000001");
    // Two's complement: -2 is 2^32 - 2, or fffffffe.
    QTest::newRow("int32 negative")
        << currentVersion << Writer([](QDataStream &s) { s << qint32(-2); })
        << QByteArray::fromHex("fffffffe");
    // 1500 is 5 * 256 + 220, hence 05dc behind six zero bytes.
    QTest::newRow("int64")
        << currentVersion << Writer([](QDataStream &s) { s << qint64(1500); })
        << QByteArray::fromHex("00000000000005dc");
    // A four-byte length, 2, then the bytes 68 69 with no terminator.
    QTest::newRow("byte array")
        << currentVersion << Writer([](QDataStream &s) { s << QByteArray("hi"); })
        << QByteArray::fromHex("000000026869");
    // The version must reach the stream: null arrays are encoded apart from
    // empty ones only from version 6 on.
    QTest::newRow("null array, current version")
        << currentVersion << Writer([](QDataStream &s) { s << QByteArray(); })
        << QByteArray::fromHex("ffffffff");
    // Qt_3_1 is stream version 5, where a null array is written as length 0 and not as the marker
    // ffffffff.
    QTest::newRow("null array, version 5")
        << int(QDataStream::Qt_3_1) << Writer([](QDataStream &s) { s << QByteArray(); })
        << QByteArray::fromHex("00000000");
    // 4 + 1 bytes for "A", 4 for the number and 4 for the last length make 13. The last array is
    // empty but not null, so it gives length 0 even in the current version.
    QTest::newRow("fields follow without gaps")
        << currentVersion
        << Writer([](QDataStream &s) { s << QByteArray("A") << qint32(7) << QByteArray(""); })
        << QByteArray::fromHex("000000014100000007" "00000000");
}

void tst_QStreamPacket::writtenBytes()
{
    QFETCH(int, version);
    QFETCH(Writer, write);
    QFETCH(QByteArray, expected);

    QStreamPacket packet(version);
    // The writers take a plain QDataStream, so the packet must work through its base class.
    write(packet);
    QCOMPARE(packet.data(), expected);
    QCOMPARE(packet.status(), QDataStream::Ok);
}

void tst_QStreamPacket::readBack_data()
{
    QTest::addColumn<int>("version");
    QTest::newRow("Qt 4.5: doubles for floats") << int(QDataStream::Qt_4_5);
    QTest::newRow("Qt 4.6: floats as floats") << int(QDataStream::Qt_4_6);
    QTest::newRow("Qt 5.12") << int(QDataStream::Qt_5_12);
    QTest::newRow("Qt 5.15") << currentVersion;
}

void tst_QStreamPacket::readBack()
{
    QFETCH(int, version);

    QStreamPacket writer(version);
    // The accented letter takes the text beyond ASCII.
    const QString text = QStringLiteral("h\u00e9llo");
    // 1.25 is exact in binary, so it comes back unchanged whether it travels as four bytes or
    // eight.
    writer << qint32(-7) << float(1.25f) << text << QByteArray() << QByteArray("x");
    QCOMPARE(writer.version(), version);

    QStreamPacket reader(version, writer.data());
    QCOMPARE(reader.version(), version);
    QCOMPARE(reader.byteOrder(), QDataStream::BigEndian);
    qint32 number = 0;
    float real = 0;
    QString readText;
    // Starts out non-null, so that isNull() below proves that the read replaced it.
    QByteArray null("set");
    QByteArray plain;
    reader >> number >> real >> readText >> null >> plain;
    QCOMPARE(reader.status(), QDataStream::Ok);
    QCOMPARE(number, -7);
    QCOMPARE(real, 1.25f);
    QCOMPARE(readText, text);
    QVERIFY(null.isNull());
    QCOMPARE(plain, QByteArray("x"));
    // Fails if the reader took fewer bytes than the writer produced.
    QVERIFY(reader.atEnd());
}

void tst_QStreamPacket::clearAfterWriting()
{
    QStreamPacket packet(currentVersion);
    packet << QByteArray(100, 'a');
    const QByteArray before = packet.data();
    const int capacityBefore = packet.data().capacity();
    // Set by hand, so that the check after clear() can tell a kept status from a reset one.
    packet.setStatus(QDataStream::WriteFailed);

    packet.clear();

    QVERIFY(packet.data().isEmpty());
    // The array held 104 bytes; a position left there would put the next write behind a gap.
    QCOMPARE(packet.device()->pos(), qint64(0));
    QVERIFY(packet.data().capacity() >= capacityBefore);
    QCOMPARE(before, QByteArray::fromHex("00000064") + QByteArray(100, 'a'));
    QCOMPARE(packet.status(), QDataStream::WriteFailed);
    QCOMPARE(packet.version(), currentVersion);

    // QDataStream writes nothing while its status is not Ok, so the status must be reset before
    // the packet is used again.
    packet.resetStatus();
    packet << qint32(1);
    QCOMPARE(packet.data(), QByteArray::fromHex("00000001"));
}

void tst_QStreamPacket::clearEmptyPacket()
{
    QStreamPacket packet(currentVersion);
    packet.clear();
    QVERIFY(packet.data().isEmpty());
    packet << qint32(2);
    QCOMPARE(packet.data(), QByteArray::fromHex("00000002"));
}

void tst_QStreamPacket::compactData()
{
    QStreamPacket packet(currentVersion);
    packet << QByteArray(37, 'b') << qint32(3);
    const int capacityBehindData = packet.data().capacity();

    const QByteArray compact = packet.compactData();
    QCOMPARE(compact, packet.data());
    // No spare room in the copy, while the packet's own buffer keeps its capacity for further
    // writes.
    QCOMPARE(compact.capacity(), compact.size());
    QVERIFY(compact.constData() != packet.data().constData());
    QCOMPARE(packet.data().capacity(), capacityBehindData);

    const QByteArray expected = compact;
    packet << qint32(4);
    packet.clear();
    packet << qint32(5);
    QCOMPARE(compact, expected);
}

void tst_QStreamPacket::readMode()
{
    const QByteArray given = QByteArray::fromHex("0000000100000002");
    const QByteArray untouched = given;
    {
        // Eight bytes hold two numbers, so the third read below finds nothing left. The block ends
        // the packet's life before the given array is compared.
        QStreamPacket packet(currentVersion, given);
        qint32 value = 0;
        packet >> value;
        QCOMPARE(value, 1);
        // Reading moves the position only; data() still gives the whole array.
        QCOMPARE(packet.data(), given);
        packet >> value;
        QCOMPARE(value, 2);
        QCOMPARE(packet.status(), QDataStream::Ok);

        packet >> value;
        QCOMPARE(packet.status(), QDataStream::ReadPastEnd);
        QCOMPARE(packet.data(), given);

        packet.clear();
        QVERIFY(packet.data().isEmpty());
        QCOMPARE(packet.status(), QDataStream::ReadPastEnd);
    }
    QCOMPARE(given, untouched);
    // The copy may share its storage with the given array, and a write into shared bytes would
    // change both, so a fresh array is compared as well.
    QCOMPARE(given, QByteArray::fromHex("0000000100000002"));
}

void tst_QStreamPacket::reserveHoldsTheBytes()
{
    QStreamPacket packet(currentVersion);
    // A four-byte length, 50 bytes of content and an eight-byte integer: 62 in all.
    packet.reserve(4 + 50 + 8);
    const char *storage = packet.data().constData();
    QVERIFY(packet.data().capacity() >= 62);
    QVERIFY(packet.data().isEmpty());

    packet << QByteArray(50, 'c') << qint64(-1);
    QCOMPARE(packet.data().constData(), storage);
    QCOMPARE(packet.data(), QByteArray::fromHex("00000032") + QByteArray(50, 'c')
                                    + QByteArray::fromHex("ffffffffffffffff"));
}

QTEST_GUILESS_MAIN(tst_QStreamPacket)
#include "tst_qstreampacket.moc"

// SPDX-License-Identifier: BSD-3-Clause
#include "contextstring.h"
#include "streamedmessagepacket.h"

#include <qmessagepacketwriter.h>

#include <QtTest/QtTest>

#include <limits>

// The direct writer against the packet written through QStreamPacket, at
// every stream version the connector can agree on.
class tst_PacketWriter : public QObject
{
    Q_OBJECT

private slots:
    void sameBytesAsStream_data();
    void sameBytesAsStream();
    void textOfEveryLengthAndPlace_data();
    void textOfEveryLengthAndPlace();
    void threadAfterTheEightFields_data();
    void threadAfterTheEightFields();
};

namespace {
// Builds the text one UTF-16 unit at a time, unchecked, so a row can hold what is no valid text:
// {u'a', 0xd800} gives two units ending in half a surrogate pair, and {u'a', 0, u'b'} keeps its
// NUL and a size of three.
QString fromUnits(std::initializer_list<ushort> units)
{
    QString text;
    for (const ushort unit : units)
        text.append(QChar(unit));
    return text;
}

// One input of the comparison. The byte arrays keep null apart from empty, because orNull() later
// turns a null one into a null pointer in the context and an empty one into a pointer to an empty
// string.
struct Message
{
    const char *name;
    int type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
    qint64 timestamp;
};

// Text that is not NUL-terminated where the string ends.
const QChar rawUnits[] = {u'r', u'a', u'w', u'\u00e9', u'x'};

// No row states its expected bytes: they come from streamedMessagePacket(), so for lone surrogates
// the reference is whatever QString::toUtf8() yields.
QVector<Message> messages()
{
    const QByteArray null;
    const QByteArray file("/home/dev/app/src/renderer/scenegraph.cpp");
    const QByteArray function("void SceneGraph::render(const Frame &)");
    const QByteArray category("app.renderer");
    const QString ascii = QStringLiteral("Frame 1841 rendered in 16.7 ms, 3 draws skipped");
    QString mixed;
    // Each round adds 11 units that take 16 bytes in UTF-8, so the text ends at 22000 units and
    // 32000 bytes. As 11 is odd, the non-ASCII characters move to other places of an eight-unit
    // block from one round to the next.
    for (int i = 0; i < 2000; ++i)
        mixed += QStringLiteral("ab\u00e9cd\u20ac\U0001F600efg");

    // In the raw-data row the fifth unit, x, lies right behind the text, so a writer that took it
    // in would give a longer packet. The category with a NUL inside is handed over as a plain
    // pointer, so the expected packet holds just "c". In "largest of each length", 0x7f is the
    // last unit to take one byte and 0x7ff the last to take two.
    QVector<Message> rows = {
        {"all null", QtDebugMsg, null, 0, null, null, QString(), 0},
        {"all empty", QtDebugMsg, "", 0, "", "", QStringLiteral(""), 0},
        {"full context", QtWarningMsg, file, 214, function, category, ascii, 1500},
        {"null file and function", QtWarningMsg, null, 0, null, "default", ascii, 1},
        {"null category only", QtInfoMsg, file, 1, function, null, ascii, 1},
        {"negative line", QtCriticalMsg, file, -1, function, category, ascii, 2},
        {"smallest line", QtCriticalMsg, file, std::numeric_limits<int>::min(), function,
         category, ascii, 3},
        {"largest line", QtCriticalMsg, file, std::numeric_limits<int>::max(), function,
         category, ascii, 4},
        {"negative timestamp", QtDebugMsg, null, 0, null, null, ascii, -1},
        {"largest timestamp", QtDebugMsg, null, 0, null, null, ascii,
         std::numeric_limits<qint64>::max()},
        {"smallest timestamp", QtDebugMsg, null, 0, null, null, ascii,
         std::numeric_limits<qint64>::min()},
        {"long ASCII", QtDebugMsg, file, 5, function, category,
         QString(100003, QLatin1Char('x')), 5},
        {"long mixed", QtDebugMsg, file, 6, function, category, mixed, 6},
        {"two-byte", QtDebugMsg, null, 0, null, null, QStringLiteral("\u00e9"), 7},
        {"three-byte", QtDebugMsg, null, 0, null, null, QStringLiteral("\u20ac\u4e2d\uffff"), 8},
        {"four-byte", QtDebugMsg, null, 0, null, null, QStringLiteral("\U0001F600\U0010FFFF"), 9},
        {"NUL inside", QtDebugMsg, null, 0, null, null, fromUnits({u'a', 0, u'b'}), 10},
        {"largest of each length", QtDebugMsg, null, 0, null, null,
         fromUnits({0x7f, 0x80, 0x7ff, 0x800, 0xd7ff, 0xe000}), 11},
        {"non-ASCII after seven", QtDebugMsg, null, 0, null, null,
         QStringLiteral("abcdefg\u00e9hijklmnopq"), 12},
        {"non-ASCII after eight", QtDebugMsg, null, 0, null, null,
         QStringLiteral("abcdefgh\u00e9ijklmnopq"), 13},
        {"pair across eight", QtDebugMsg, null, 0, null, null,
         QStringLiteral("abcdefg\U0001F600hijklmnop"), 14},
        {"lone high surrogate at end", QtDebugMsg, null, 0, null, null,
         fromUnits({u'a', 0xd800}), 15},
        {"lone high surrogate before ASCII", QtDebugMsg, null, 0, null, null,
         fromUnits({0xd800, u'a', u'b'}), 16},
        {"lone low surrogate", QtDebugMsg, null, 0, null, null, fromUnits({u'a', 0xdc00, u'b'}),
         17},
        {"two high surrogates, one low", QtDebugMsg, null, 0, null, null,
         fromUnits({0xd800, 0xdbff, 0xdfff}), 18},
        {"pair reversed", QtDebugMsg, null, 0, null, null, fromUnits({0xdc00, 0xd800}), 19},
        {"high surrogate before non-ASCII", QtDebugMsg, null, 0, null, null,
         fromUnits({0xdbff, 0x00e9}), 20},
        {"text from raw data", QtDebugMsg, null, 0, null, null, QString::fromRawData(rawUnits, 4),
         21},
        {"high bytes and NUL in context", QtDebugMsg, "\x80\xff", 1, "f\xe9",
         QByteArray("c\0ignored", 9), QStringLiteral(""), 22},
    };
    // Runs from 0 to 4 and so includes QtFatalMsg, which ends nothing here: the type is written
    // into a packet, not logged.
    for (int type = QtDebugMsg; type <= QtInfoMsg; ++type)
        rows.append({"type", type, file, 7, function, category, ascii, 23});
    // The largest value QtMsgType can hold; beyond it the enum is undefined.
    rows.append({"type", 7, file, 7, function, category, ascii, 24});
    return rows;
}
} // namespace

void tst_PacketWriter::sameBytesAsStream_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("timestamp");

    // The client names the version; the connector takes any up to its own.
    QVector<int> versions = {-1, 0};
    // Counts through the plain numbers, since the versions are consecutive from Qt_1_0, which is
    // 1. With -1 and 0 ahead of them, values below the oldest named version are compared too.
    for (int version = QDataStream::Qt_1_0; version <= QDataStream::Qt_DefaultCompiledVersion;
         ++version)
        versions.append(version);

    for (const Message &message : messages()) {
        // Every message is paired with every version. The type is part of the tag because several
        // rows share the name "type": "type 3, version 12" and "type 4, version 12" stay apart.
        for (const int version : qAsConst(versions)) {
            QTest::addRow("%s %d, version %d", message.name, message.type, version)
                    << version << message.type << message.file << message.line
                    << message.function << message.category << message.text
                    << message.timestamp;
        }
    }
}

namespace {
// Checks size(), toByteArray() and write() of one writer against the same expected packet. A
// failed QCOMPARE returns from this helper only, not from the test function, so a caller should
// make it its last step.
void compareWithStream(int version, int type, const QMessageLogContext &context,
                       const QString &text, qint64 timestamp)
{
    const QByteArray expected = streamedMessagePacket(version, QtMsgType(type), context, text,
                                                      timestamp);
    const QMessagePacketWriter writer(version, QtMsgType(type), context, text, timestamp);

    QCOMPARE(writer.size(), qsizetype(expected.size()));
    QCOMPARE(writer.toByteArray(), expected);

    // Into memory of its own: exactly size() bytes, nothing beyond.
    const char guard = '\x5a';
    // Sixteen bytes more than the packet needs, all 0x5a: for a packet of 60 bytes, bytes 60 to 75
    // must still hold that value after write().
    QByteArray memory(expected.size() + 16, guard);
    char *end = writer.write(memory.data());
    QCOMPARE(end - memory.constData(), qptrdiff(expected.size()));
    QCOMPARE(memory.left(expected.size()), expected);
    QCOMPARE(memory.mid(expected.size()), QByteArray(16, guard));
}
} // namespace

void tst_PacketWriter::sameBytesAsStream()
{
    QFETCH(int, version);
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QByteArray, function);
    QFETCH(QByteArray, category);
    QFETCH(QString, text);
    QFETCH(qint64, timestamp);

    // The context stores the pointers without copying the strings, so the fetched arrays must
    // outlive it; as locals declared before it, they do.
    const QMessageLogContext context(orNull(file), line, orNull(function), orNull(category));
    compareWithStream(version, type, context, text, timestamp);
}

// The text is read in blocks of units, the last few of them again: every
// length around the blocks, and a character that is not ASCII in every
// place of them, first alone and then among more.
void tst_PacketWriter::textOfEveryLengthAndPlace_data()
{
    QTest::addColumn<QString>("text");
    constexpr int longest = 40;
    for (int length = 0; length <= longest; ++length)
        QTest::addRow("ASCII, %d", length) << QString(length, QLatin1Char('a'));
    for (int place = 0; place < longest; ++place) {
        QString text(longest, QLatin1Char('a'));
        text[place] = QChar(0x00e9);
        QTest::addRow("one non-ASCII at %d", place) << text;
        // The gaps of 7 and then 9 shift the place within a block of eight: for place 0 the later
        // characters go to 7, 16, 25 and 34, which are places 7, 0, 1 and 2 of their blocks.
        for (int later = place + 7; later < longest; later += 9)
            text[later] = QChar(0x20ac);
        QTest::addRow("non-ASCII from %d on", place) << text;
    }
}

void tst_PacketWriter::textOfEveryLengthAndPlace()
{
    QFETCH(QString, text);
    const QMessageLogContext context("file.cpp", 1, "f()", "category");
    compareWithStream(QDataStream::Qt_DefaultCompiledVersion, QtWarningMsg, context, text, 1);
}

// For a client that asked, the logging thread's two fields follow the eight:
// the packet begins with exactly the bytes it has without them, so a reader
// of the eight alone reads it as before.
void tst_PacketWriter::threadAfterTheEightFields_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<qint64>("id");
    QTest::addColumn<quint64>("object");
    QTest::newRow("oldest version") << int(QDataStream::Qt_1_0) << qint64(4711) << quint64(0x1000);
    QTest::newRow("Qt 5.15") << int(QDataStream::Qt_5_15) << qint64(1) << quint64(0x7f12'3456'7890);
    QTest::newRow("largest") << int(QDataStream::Qt_DefaultCompiledVersion)
                             << std::numeric_limits<qint64>::max()
                             << std::numeric_limits<quint64>::max();
    // Zero is a value like any other here: a thread that is passed adds both fields, even when
    // both are zero.
    QTest::newRow("none") << int(QDataStream::Qt_DefaultCompiledVersion) << qint64(0) << quint64(0);
}

void tst_PacketWriter::threadAfterTheEightFields()
{
    QFETCH(int, version);
    QFETCH(qint64, id);
    QFETCH(quint64, object);
    const QMessageLogContext context("file.cpp", 3, "f()", "app.thread");
    // The last character makes this 15 units but 16 bytes in UTF-8, so a size taken from the units
    // would come out one short.
    const QString text = QStringLiteral("from a thread \u00e9");
    const QByteArray eight = streamedMessagePacket(version, QtInfoMsg, context, text, 99);
    // Streamed into a packet of their own at the same version and then appended, so the expected
    // bytes leave the first eight fields untouched.
    QStreamPacket two(version);
    two << id << object;
    const QByteArray expected = eight + two.data();

    const QMessagePacketWriter::Thread thread{id, object};
    const QMessagePacketWriter writer(version, QtInfoMsg, context, text, 99, &thread);
    QCOMPARE(writer.size(), qsizetype(expected.size()));
    QCOMPARE(writer.toByteArray(), expected);
    QVERIFY(writer.toByteArray().startsWith(eight));
}

QTEST_GUILESS_MAIN(tst_PacketWriter)
#include "tst_packetwriter.moc"

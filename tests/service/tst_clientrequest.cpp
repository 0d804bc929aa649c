// SPDX-License-Identifier: BSD-3-Clause
#include <qclientrequest.h>

#include <QtCore/qdatastream.h>
#include <QtTest/QtTest>

// A request is read on the connector's thread from whatever a client sends:
// the largest rules still pass whole, and a byte more is refused before the
// stream reads them; a request of another version may be laid out otherwise,
// and is refused rather than misread.
class tst_ClientRequest : public QObject
{
    Q_OBJECT

private slots:
    void boundedBySize_data();
    void boundedBySize();
    void otherVersionsRefused_data();
    void otherVersionsRefused();
};

namespace {
// Written here rather than by the project's client, so that both sides of
// the wire are not the same code.
QByteArray requestBytes(const QByteArray &rules, quint32 extras, int streamVersion,
                        qint32 version = QClientRequest::version)
{
    QByteArray message;
    QDataStream out(&message, QIODevice::WriteOnly);
    out.setVersion(streamVersion);
    out << QByteArray("REQUEST") << version << rules << extras;
    return message;
}

QByteArray rulesOfSize(int size)
{
    const QByteArray value("=true");
    return QByteArray(size - value.size(), 'x') + value;
}
} // namespace

void tst_ClientRequest::boundedBySize_data()
{
    QTest::addColumn<int>("streamVersion");
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<quint32>("extras");
    QTest::addColumn<bool>("accepted");

    const quint32 both = QClientRequest::ThreadOfEachMessage | QClientRequest::Process;
    const int largest = QClientRequest::largestRules;
    // The oldest encoding a client of Qt 5 may speak, and this Qt's own.
    const struct
    {
        int version;
        const char *name;
    } encodings[] = {{QDataStream::Qt_4_7, "Qt 4.7"},
                     {QDataStream::Qt_DefaultCompiledVersion, "this Qt's"}};
    for (const auto &encoding : encodings) {
        const int version = encoding.version;
        QTest::addRow("%s, no rules", encoding.name) << version << QByteArray() << both << true;
        QTest::addRow("%s, the largest rules", encoding.name)
                << version << rulesOfSize(largest) << both << true;
        QTest::addRow("%s, a byte more", encoding.name)
                << version << rulesOfSize(largest + 1) << 0u << false;
    }
}

void tst_ClientRequest::boundedBySize()
{
    QFETCH(int, streamVersion);
    QFETCH(QByteArray, rules);
    QFETCH(quint32, extras);
    QFETCH(bool, accepted);

    const QClientRequest request =
            QClientRequest::parse(requestBytes(rules, extras, streamVersion), streamVersion);
    if (accepted) {
        QCOMPARE(request.outcome, QClientRequest::Accepted);
        QCOMPARE(request.rules, rules);
        QCOMPARE(request.extras, extras);
        QVERIFY(request.refusal.isEmpty());
    } else {
        QCOMPARE(request.outcome, QClientRequest::Refused);
        QCOMPARE(request.refusal, QStringLiteral("its rules are larger than 64 KiB"));
        QVERIFY(request.rules.isEmpty());
    }
}

void tst_ClientRequest::otherVersionsRefused_data()
{
    QTest::addColumn<qint32>("version");
    QTest::newRow("older") << qint32(0);
    QTest::newRow("newer") << qint32(2);
    QTest::newRow("negative") << qint32(-1);
}

void tst_ClientRequest::otherVersionsRefused()
{
    QFETCH(qint32, version);

    const int streamVersion = QDataStream::Qt_DefaultCompiledVersion;
    const QClientRequest request = QClientRequest::parse(
            requestBytes("app.debug=true", QClientRequest::Process, streamVersion, version),
            streamVersion);
    QCOMPARE(request.outcome, QClientRequest::Refused);
    QCOMPARE(request.refusal, QStringLiteral("its version is %1; this plugin knows version 1")
                                      .arg(version));
    QVERIFY(request.rules.isEmpty());
    QCOMPARE(request.extras, 0u);
}

QTEST_GUILESS_MAIN(tst_ClientRequest)
#include "tst_clientrequest.moc"

// SPDX-License-Identifier: BSD-3-Clause
#include "inprocessdebugging.h"

#include <private/qqmldebugconnector_p.h>
#include <private/qqmldebugservice_p.h>
#include <private/qqmldebugservicefactory_p.h>

#include <QtCore/qpluginloader.h>
#include <QtTest/QtTest>

#include <memory>

// Services of the plugin made, enabled, disabled and destroyed one after
// another in one process, while the application installs a handler of its
// own over ours and removes it again: each message must still reach the
// application's handler once, and the client.
class tst_Chaining : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void applicationHandlerKept_data();
    void applicationHandlerKept();

private:
    void makeService();
    void destroyService();

    QtMessageHandler testlibHandler = nullptr;
    QPluginLoader loader{QStringLiteral(PLUGIN_FILE)};
    std::unique_ptr<QObject> factory;
    QPointer<QQmlDebugService> service;
};

namespace {
QMutex recordMutex;
QStringList applicationSaw;
QStringList otherPartySaw;
QStringList clientSaw;

// The application's own handler, in force before any service.
void applicationHandler(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker locker(&recordMutex);
    applicationSaw << text;
}

// A handler that the application installs over whatever is in force, and
// that chains to what it displaced, as a well-behaved one does.
QtMessageHandler displacedByOtherParty = nullptr;
void otherPartyHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        QMutexLocker locker(&recordMutex);
        otherPartySaw << text;
    }
    if (displacedByOtherParty)
        displacedByOtherParty(type, context, text);
}

QString textOf(const QByteArray &packet)
{
    // Tag (11 bytes) and type (4), then the text as a byte array.
    const quint32 size = qFromBigEndian<quint32>(packet.constData() + 15);
    return QString::fromUtf8(packet.mid(19, int(size)));
}

int countOf(const QStringList &seen, const QString &text)
{
    QMutexLocker locker(&recordMutex);
    return seen.count(text);
}
} // namespace

void tst_Chaining::initTestCase()
{
    // The connector's own service goes, so that the services of the rows
    // are the only ones under the key, each in its turn.
    QQmlDebugService *registered = startInProcessDebugging();
    QVERIFY(registered);
    delete registered->parent();
    QVERIFY(!QQmlDebugConnector::instance()->service(QStringLiteral("DebugMessages")));
    testlibHandler = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(testlibHandler);
}

void tst_Chaining::cleanupTestCase()
{
    qInstallMessageHandler(testlibHandler);
}

void tst_Chaining::init()
{
    qInstallMessageHandler(applicationHandler);
    displacedByOtherParty = nullptr;
    QMutexLocker locker(&recordMutex);
    applicationSaw.clear();
    otherPartySaw.clear();
    clientSaw.clear();
}

void tst_Chaining::cleanup()
{
    destroyService();
    qInstallMessageHandler(testlibHandler);
}

void tst_Chaining::makeService()
{
    auto *made = qobject_cast<QQmlDebugServiceFactory *>(loader.instance());
    QVERIFY(made);
    factory.reset(made);
    service = made->create(QStringLiteral("DebugMessages"));
    QVERIFY(service);
    connect(service.data(), &QQmlDebugService::messageToClient, this,
            [](const QString &, const QByteArray &packet) {
                QMutexLocker locker(&recordMutex);
                clientSaw << textOf(packet);
            }, Qt::DirectConnection);
}

void tst_Chaining::destroyService()
{
    // The service goes with its factory, as it does when the connector goes.
    factory.reset();
    QVERIFY(service.isNull());
}

void tst_Chaining::applicationHandlerKept_data()
{
    // Steps: M makes a service, E enables it and D disables it as the
    // connector does, K destroys it; X is the application installing
    // another handler over whatever is in force, R the application removing
    // it again, reinstalling what installing it displaced.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("otherPartySees");

    // Removing X puts ours back with no service behind it: the next service
    // displaces ours, and must chain to what ours stood in front of.
    QTest::newRow("destroyed under another handler, which goes; a new service")
            << "MEXKRME" << false;
    QTest::newRow("disabled under another handler, which goes; enabled again")
            << "MEXDRE" << false;
    QTest::newRow("disabled and destroyed under another handler, which goes; a new service")
            << "MEXDKRME" << false;
    QTest::newRow("disabled under another handler, which goes; disabled, enabled again")
            << "MEXDREDE" << false;
    // Ours is in force as it is displaced only in the rows above.
    QTest::newRow("another handler comes and goes while enabled; disabled, enabled again")
            << "MEXRDE" << false;
    QTest::newRow("another handler over the restored one; enabled again") << "MEDXE" << true;
    QTest::newRow("another handler over the restored one, which goes; enabled again")
            << "MEDXRE" << false;
    QTest::newRow("destroyed; a new service") << "MEKME" << false;
    QTest::newRow("destroyed; another handler comes and goes; a new service")
            << "MEKXRME" << false;
}

void tst_Chaining::applicationHandlerKept()
{
    QFETCH(QString, steps);
    QFETCH(bool, otherPartySees);

    for (const QChar step : steps) {
        switch (step.toLatin1()) {
        case 'M':
            makeService();
            break;
        case 'E':
            setServiceState(service, QQmlDebugService::Enabled);
            break;
        case 'D':
            setServiceState(service, QQmlDebugService::NotConnected);
            break;
        case 'K':
            destroyService();
            break;
        case 'X':
            displacedByOtherParty = qInstallMessageHandler(otherPartyHandler);
            break;
        case 'R':
            QVERIFY(qInstallMessageHandler(displacedByOtherParty) == otherPartyHandler);
            displacedByOtherParty = nullptr;
            break;
        default:
            QFAIL("unknown step");
        }
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY(service && service->state() == QQmlDebugService::Enabled);

    const QStringList texts{QStringLiteral("first"), QStringLiteral("second"),
                            QStringLiteral("third")};
    for (const QString &text : texts)
        QMessageLogger("chaining.cpp", 1, "row", "chaining").warning("%s", qPrintable(text));
    for (const QString &text : texts) {
        QCOMPARE(countOf(applicationSaw, text), 1);
        QCOMPARE(countOf(clientSaw, text), 1);
        QCOMPARE(countOf(otherPartySaw, text), otherPartySees ? 1 : 0);
    }
}

QTEST_GUILESS_MAIN(tst_Chaining)
#include "tst_chaining.moc"

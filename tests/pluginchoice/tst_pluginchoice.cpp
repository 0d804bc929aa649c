// SPDX-License-Identifier: BSD-3-Clause
#include "hostprocess.h"
#include "messagecollector.h"

#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qlibraryinfo.h>
#include <QtCore/qtemporarydir.h>
#include <QtTest/QtTest>

// A user's machine has Qt's own plugin for DebugMessages in Qt's plugin
// folder, beside the connector. Qt's loader keeps the first plugin it meets
// for a key: the folders of QT_PLUGIN_PATH first, then Qt's plugin folder,
// then the application's own; within one folder, Qt 5 goes by name and Qt 6
// by the order in which the file system lists it. Each row lays out a copy
// of Qt's plugin folder (through a qt.conf beside a copy of the test host)
// as a user's machine has it, puts ours there one way, and asks the running
// application, and a client, which of the two serves.
class tst_PluginChoice : public QObject
{
    Q_OBJECT

public:
    enum Layout {
        OneFolderOursCreatedFirst,
        OneFolderStandInCreatedFirst,
        OursOnPluginPath,
        OursBesideTheApplication,
        OursBesideTheApplicationAlone,
    };
    Q_ENUM(Layout)
    enum Server { Ours, StandIn };
    Q_ENUM(Server)

private slots:
    void servingPlugin_data();
    void servingPlugin();
};

namespace {
const QString oursName = QStringLiteral("libqmldbg_debugmessages.so");
const QString standInName = QStringLiteral("libqmldbg_messages.so");

QString qtPluginFolder()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QLibraryInfo::path(QLibraryInfo::PluginsPath);
#else
    return QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
}

bool copyInto(const QString &file, const QString &folder, const QString &name = QString())
{
    return QDir().mkpath(folder)
            && QFile::copy(file, folder + QLatin1Char('/')
                                   + (name.isEmpty() ? QFileInfo(file).fileName() : name));
}

// The order in which the file system lists a folder, as Qt 6's loader reads it.
QStringList listingOrder(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Unsorted);
}
} // namespace

void tst_PluginChoice::servingPlugin_data()
{
    QTest::addColumn<Layout>("layout");
    // Where the folders are laid out: ext4 lists a folder in the order of its
    // names' hashes, whatever order they came in, and tmpfs lists the newest
    // first, so between them the one-folder rows meet both listing orders.
    QTest::addColumn<QString>("base");
    const QString temp = QDir::tempPath();
    const QString shm = QStringLiteral("/dev/shm");
    QTest::newRow("one folder, ours created first") << OneFolderOursCreatedFirst << temp;
    QTest::newRow("one folder, the stand-in created first") << OneFolderStandInCreatedFirst << temp;
    QTest::newRow("one folder on tmpfs, ours created first") << OneFolderOursCreatedFirst << shm;
    QTest::newRow("one folder on tmpfs, the stand-in created first")
            << OneFolderStandInCreatedFirst << shm;
    QTest::newRow("the stand-in in Qt's folder, ours on QT_PLUGIN_PATH") << OursOnPluginPath << temp;
    QTest::newRow("the stand-in in Qt's folder, ours beside the application")
            << OursBesideTheApplication << temp;
    QTest::newRow("ours beside the application, no stand-in")
            << OursBesideTheApplicationAlone << temp;
}

void tst_PluginChoice::servingPlugin()
{
    QFETCH(Layout, layout);
    QFETCH(QString, base);
    if (!QFileInfo(base).isWritable())
        QSKIP("this machine has no writable folder there");
    QTemporaryDir root(base + QStringLiteral("/pluginchoice-XXXXXX"));
    QVERIFY(root.isValid());
    const QString qtTooling = root.filePath(QStringLiteral("qt/plugins/qmltooling"));
    const QString appFolder = root.filePath(QStringLiteral("app"));

    // Qt's connector and its transports, as Qt's own folder has them.
    const QString systemTooling = qtPluginFolder() + QStringLiteral("/qmltooling");
    for (const char *connector : {"libqmldbg_server.so", "libqmldbg_tcp.so"})
        QVERIFY2(copyInto(systemTooling + QLatin1Char('/') + QLatin1String(connector), qtTooling),
                 connector);

    switch (layout) {
    case OneFolderOursCreatedFirst:
        QVERIFY(copyInto(QStringLiteral(PLUGIN_FILE), qtTooling));
        QVERIFY(copyInto(QStringLiteral(STAND_IN_FILE), qtTooling, standInName));
        break;
    case OneFolderStandInCreatedFirst:
        QVERIFY(copyInto(QStringLiteral(STAND_IN_FILE), qtTooling, standInName));
        QVERIFY(copyInto(QStringLiteral(PLUGIN_FILE), qtTooling));
        break;
    case OursOnPluginPath:
    case OursBesideTheApplication:
        QVERIFY(copyInto(QStringLiteral(STAND_IN_FILE), qtTooling, standInName));
        break;
    case OursBesideTheApplicationAlone:
        break;
    }
    if (layout == OursBesideTheApplication || layout == OursBesideTheApplicationAlone)
        QVERIFY(copyInto(QStringLiteral(PLUGIN_FILE), appFolder + QStringLiteral("/qmltooling")));

    // A copy of the host, whose qt.conf makes the copy of Qt's folder its own.
    QVERIFY(copyInto(QStringLiteral(TEST_HOST), appFolder));
    QFile qtConf(appFolder + QStringLiteral("/qt.conf"));
    QVERIFY(qtConf.open(QIODevice::WriteOnly));
    qtConf.write("[Paths]\nPrefix=" + root.filePath(QStringLiteral("qt")).toUtf8()
                 + "\nPlugins=plugins\n");
    qtConf.close();

    Server expected = Ours;
    if (layout == OneFolderOursCreatedFirst || layout == OneFolderStandInCreatedFirst) {
        const QStringList listed = listingOrder(qtTooling);
        qInfo("the file system lists: %s", qPrintable(listed.join(QLatin1Char(' '))));
        // Qt 5 reads a folder in name order, and ours sorts first; Qt 6 takes
        // whichever comes first in the listing, a coin toss for the user.
        if (QT_VERSION_MAJOR >= 6 && listed.indexOf(standInName) < listed.indexOf(oursName))
            expected = StandIn;
    } else if (layout == OursBesideTheApplication) {
        // Qt's own folder is searched before the application's, on both.
        expected = StandIn;
    }

    HostProcess host;
    host.setProgram(appFolder + QLatin1Char('/') + QFileInfo(QStringLiteral(TEST_HOST)).fileName());
    host.setPluginPath(layout == OursOnPluginPath ? QStringLiteral(PLUGIN_PATH) : QString());
    const quint16 port = host.reservePort();
    host.start(port);
    MessageCollector client;
    QVERIFY2(client.open(port), qPrintable(client.problem() + QLatin1Char('\n')
                                           + QString::fromLocal8Bit(host.standardError())));
    QVERIFY(host.waitForLine("READY"));
    QByteArray served;
    QVERIFY(host.waitForLine("PLUGIN ", &served));
    QVERIFY(host.run("log choice-probe"));

    const auto fromEither = [](const DebugMessage &message) {
        return message.text == "choice-probe"
                || message.category == "stockstandin";
    };
    QVERIFY2(client.waitForMessage(fromEither), qPrintable(client.problem()));
    const Server seen = client.messages().constLast().category == "stockstandin"
            ? StandIn
            : Ours;
    const QString servedName = QFileInfo(QString::fromLocal8Bit(served)).fileName();
    QCOMPARE(servedName, seen == Ours ? oursName : standInName);
    QCOMPARE(seen, expected);
}

QTEST_GUILESS_MAIN(tst_PluginChoice)
#include "tst_pluginchoice.moc"

// SPDX-License-Identifier: BSD-3-Clause
#include <boundprocess.h>

#include <private/qqmldebugservicefactory_p.h>
#include <private/qqmldebugservice_p.h>

#include <QtCore/qjsonarray.h>
#include <QtCore/qlibrary.h>
#include <QtCore/qpluginloader.h>
#include <QtTest/QtTest>

// The plugin library as Qt's loader and the dynamic linker see it.
class tst_PluginLibrary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void metaData();
    void metaDataBlock();
    void instanceIsOneFactory();
    void createWithKey();
    void createWithOtherKeys_data();
    void createWithOtherKeys();
    void factoryDestroyedTakesServices();
    void exportedSymbols();
    void runPath();

private:
    QObject *instance();

    // Loaded once by initTestCase() and not unloaded by any test, which keeps the two function
    // pointers below valid.
    QLibrary library{QStringLiteral(PLUGIN_FILE)};
    QObject *(*pluginInstance)() = nullptr;
    QFunctionPointer queryMetaData = nullptr;
};

namespace {
// moc's second entry point: Qt 6 gives it another name and another form
// (a pointer and a size instead of a header-led block).
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
const char queryMetaDataName[] = "qt_plugin_query_metadata_v2";
#else
const char queryMetaDataName[] = "qt_plugin_query_metadata";
#endif
} // namespace

// Returns the program's standard output, or an empty string when it cannot start, takes longer
// than 30 seconds or exits with an error. Callers must check for the empty string before they
// parse.
static QString run(const QString &program, const QStringList &arguments)
{
    BoundProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return QString();
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

void tst_PluginLibrary::initTestCase()
{
    // When this slot fails, Qt Test runs none of the test slots, so they use the library and both
    // pointers without checking again.
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    // resolve() gives an untyped function pointer, which must be cast to the entry point's real
    // signature before it is called.
    pluginInstance = reinterpret_cast<QObject *(*)()>(library.resolve("qt_plugin_instance"));
    queryMetaData = library.resolve(queryMetaDataName);
    QVERIFY(pluginInstance);
    QVERIFY(queryMetaData);
}

// Calls the plugin's entry point directly. The plugin makes its factory on the first call and
// gives the same one until it is deleted; the next call then makes another. Tests therefore share
// the factory and must not leave services behind in it.
QObject *tst_PluginLibrary::instance()
{
    QObject *object = pluginInstance();
    Q_ASSERT(object);
    return object;
}

void tst_PluginLibrary::metaData()
{
    QPluginLoader loader(QStringLiteral(PLUGIN_FILE));
    const QJsonObject metaData = loader.metaData();
    QCOMPARE(metaData.value(QLatin1String("IID")).toString(),
             QStringLiteral(QQmlDebugServiceFactory_iid));
    QCOMPARE(metaData.value(QLatin1String("className")).toString(),
             QStringLiteral("QDebugMessageServiceFactory"));
    // Compares the whole object, so an additional key or a second entry in the list fails too.
    QCOMPARE(metaData.value(QLatin1String("MetaData")).toObject(),
             QJsonObject({{QLatin1String("Keys"), QJsonArray({QStringLiteral("DebugMessages")})}}));
    QCOMPARE(metaData.value(QLatin1String("debug")).toBool(), false);
    // The Qt version that moc wrote for: this build's major version.
    QCOMPARE(metaData.value(QLatin1String("version")).toInt() >> 16, QT_VERSION_MAJOR);
}

void tst_PluginLibrary::metaDataBlock()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // A header (format, Qt major and minor version, processor features),
    // then CBOR, whose content metaData() checks.
    const auto query = reinterpret_cast<QPluginMetaData (*)()>(queryMetaData);
    const QPluginMetaData block = query();
    // Strictly larger, so that something follows the header; this must hold before the block is
    // read as a header below.
    QVERIFY(block.data && block.size > sizeof(QPluginMetaData::Header));
    const auto *header = static_cast<const QPluginMetaData::Header *>(block.data);
    QCOMPARE(int(header->version), int(QPluginMetaData::CurrentMetaDataVersion));
    QCOMPARE(int(header->qt_major_version), 6);
    QCOMPARE(int(header->qt_minor_version), QT_VERSION_MINOR);
    // A release build for the x86-64 baseline, as Debian's Qt is.
    QCOMPARE(int(header->plugin_arch_requirements), 1);
    // Making the factory between two queries shows that the block stays where it is.
    instance();
    QCOMPARE(query().data, block.data);
#else
    const auto query = reinterpret_cast<const char *(*)()>(queryMetaData);
    const char *block = query();
    QVERIFY(block);
    // The length is given because the block is binary: a zero byte follows the 12 characters of
    // the marker.
    QCOMPARE(QByteArray(block, 12), QByteArray("QTMETADATA !"));
    QCOMPARE(int(block[12]), 0);  // format version
    QCOMPARE(int(block[13]), 5);  // Qt major version built against
    QVERIFY(int(block[14]) >= 12);
    QCOMPARE(int(block[15]), 0);  // release build, no processor features
    instance();
    QCOMPARE(query(), block);
#endif
}

void tst_PluginLibrary::instanceIsOneFactory()
{
    QObject *first = instance();
    QCOMPARE(instance(), first);
    QCOMPARE(first->metaObject()->className(), "QDebugMessageServiceFactory");
    // Compares addresses, not names: plugin and test must share one copy of the base class's
    // meta-object, on which qobject_cast depends.
    QCOMPARE(first->metaObject()->superClass(), &QQmlDebugServiceFactory::staticMetaObject);
    QCOMPARE(first->qt_metacast("QDebugMessageServiceFactory"), static_cast<void *>(first));
    QCOMPARE(first->qt_metacast(nullptr), nullptr);
    QVERIFY(qobject_cast<QQmlDebugServiceFactory *>(first));
}

void tst_PluginLibrary::createWithKey()
{
    auto *factory = qobject_cast<QQmlDebugServiceFactory *>(instance());
    // Each call makes a new service and hands it to the factory as its child.
    QQmlDebugService *first = factory->create(QStringLiteral("DebugMessages"));
    QQmlDebugService *second = factory->create(QStringLiteral("DebugMessages"));
    QVERIFY(first);
    QVERIFY(second);
    QVERIFY(first != second);
    for (QQmlDebugService *service : {first, second}) {
        QCOMPARE(service->parent(), factory);
        QCOMPARE(service->name(), QStringLiteral("DebugMessages"));
        QCOMPARE(service->version(), 2.0f);
        QCOMPARE(service->state(), QQmlDebugService::NotConnected);
        QCOMPARE(service->metaObject()->className(), "QDebugMessageServiceImpl");
    }
    // The factory lives on for other tests, so the services are deleted here; a deleted child
    // takes itself off its parent's list.
    delete first;
    delete second;
}

void tst_PluginLibrary::createWithOtherKeys_data()
{
    QTest::addColumn<QString>("key");
    // Each row misses the right key in one way, so a match that ignores case, trims spaces or
    // accepts a prefix would be caught.
    QTest::newRow("lower case") << QStringLiteral("debugmessages");
    QTest::newRow("leading space") << QStringLiteral(" DebugMessages");
    QTest::newRow("trailing newline") << QStringLiteral("DebugMessages\n");
    QTest::newRow("prefix") << QStringLiteral("DebugMessage");
    QTest::newRow("empty") << QString();
    QTest::newRow("another service") << QStringLiteral("V8Debugger");
}

void tst_PluginLibrary::createWithOtherKeys()
{
    QFETCH(QString, key);
    auto *factory = qobject_cast<QQmlDebugServiceFactory *>(instance());
    // Counted and not assumed to be zero, since the factory is shared with the other tests. The
    // count must not grow, so a refused key leaves no half-made service behind.
    const int childrenBefore = factory->children().size();
    QCOMPARE(factory->create(key), nullptr);
    QCOMPARE(factory->children().size(), childrenBefore);
}

void tst_PluginLibrary::factoryDestroyedTakesServices()
{
    auto *factory = qobject_cast<QQmlDebugServiceFactory *>(instance());
    // A QPointer turns null when its object is destroyed, so it can be checked after the delete
    // without touching freed memory.
    QPointer<QQmlDebugService> first = factory->create(QStringLiteral("DebugMessages"));
    QPointer<QQmlDebugService> second = factory->create(QStringLiteral("DebugMessages"));
    QPointer<QObject> old = factory;

    delete factory;
    QVERIFY(old.isNull());
    QVERIFY(first.isNull());
    QVERIFY(second.isNull());

    QObject *renewed = instance();
    QVERIFY(renewed);
    // The new factory may land at the old address, so comparing pointers would prove nothing;
    // having no children shows that it is a fresh one.
    QVERIFY(renewed->children().isEmpty());
    QCOMPARE(instance(), renewed);
}

void tst_PluginLibrary::exportedSymbols()
{
    // Lists the symbols that the library defines for the dynamic linker, one to a line, with the
    // name as the first field.
    const QString output = run(QStringLiteral("nm"),
                               {QStringLiteral("-D"), QStringLiteral("--defined-only"),
                                QStringLiteral("--format=posix"), QStringLiteral(PLUGIN_FILE)});
    QVERIFY(!output.isEmpty());
    QStringList symbols;
    for (const QString &line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        symbols << line.section(QLatin1Char(' '), 0, 0);
    // The expected list is in sorted order as well, so the order in which nm prints does not
    // matter.
    symbols.sort();
    // An exact match: any further symbol that leaks out of the plugin fails the test.
    QCOMPARE(symbols, QStringList({QStringLiteral("qt_plugin_instance"),
                                   QLatin1String(queryMetaDataName)}));
}

void tst_PluginLibrary::runPath()
{
    const QString output = run(QStringLiteral("readelf"),
                               {QStringLiteral("-d"), QStringLiteral(PLUGIN_FILE)});
    QVERIFY(!output.isEmpty());
    // Accepts either tag, as linkers differ in which they write, and captures what stands between
    // the brackets: from "(RUNPATH) Library runpath: [$ORIGIN/../../lib]" it takes
    // $ORIGIN/../../lib.
    const QRegularExpression path(QStringLiteral(R"(\((?:RUNPATH|RPATH)\)\s+Library r\w*path: \[([^\]]*)\])"));
    const QRegularExpressionMatch match = path.match(output);
    QVERIFY2(match.hasMatch(), qPrintable(output));
    // The dynamic linker replaces $ORIGIN with the plugin's own folder, so a plugin in
    // plugins/qmltooling looks in the lib folder beside plugins. A second path, joined by a colon,
    // would fail here.
    QCOMPARE(match.captured(1), QStringLiteral("$ORIGIN/../../lib"));
}

QTEST_GUILESS_MAIN(tst_PluginLibrary)
#include "tst_pluginlibrary.moc"

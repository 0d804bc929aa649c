// SPDX-License-Identifier: BSD-3-Clause
// What forwarding costs each log call, beside what every application already
// pays (Qt's default handler) and what encoding the same bytes could cost at
// the least.
#include "countingallocator.h"
#include "stderrtodevnull.h"

#include <private/qqmldebugconnector_p.h>
#include <private/qqmldebugservice_p.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qendian.h>
#include <qmldebuggingenabler.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace {
// Filled in by main() before anything else is installed, and called directly by qtDefault();
// forwardingHandler is likewise filled in by enableService(). Calling the handlers as plain
// functions keeps QMessageLogger's own formatting out of both figures.
QtMessageHandler qtDefaultHandler = nullptr;
QtMessageHandler forwardingHandler = nullptr;

const QMessageLogContext &context()
{
    // Static, so that building it is not timed with each call; the context only points at these
    // literals.
    static const QMessageLogContext instance("/home/dev/app/src/renderer/scenegraph.cpp", 214,
                                             "void SceneGraph::render(const Frame &)",
                                             "app.renderer");
    return instance;
}

const QString &text()
{
    static const QString instance = QStringLiteral("Frame 1841 rendered in 16.7 ms, 3 draws skipped");
    return instance;
}

// The handler beneath the forwarding one, and the value enableService() compares against to see
// whether the service installed its own.
void doNothing(QtMsgType, const QMessageLogContext &, const QString &) {}

void forward(benchmark::State &state)
{
    for (auto _ : state)
        forwardingHandler(QtWarningMsg, context(), text());
    state.SetItemsProcessed(state.iterations());
}

// Average allocations per forwarded message: 300000 counted over the 100000 iterations that main()
// fixes would report 3. With that many iterations, a single allocation on the first call adds only
// 0.00001.
void forwardAllocations(benchmark::State &state)
{
    const std::uint64_t before = CountingAllocator::allocations();
    CountingAllocator::setCounting(true);
    for (auto _ : state)
        forwardingHandler(QtWarningMsg, context(), text());
    CountingAllocator::setCounting(false);
    state.counters["allocs/msg"] = double(CountingAllocator::allocations() - before)
            / double(state.iterations());
}

void qtDefault(benchmark::State &state)
{
    {
        // The inner block limits the redirection to the loop.
        const StderrToDevNull quiet;
        for (auto _ : state)
            qtDefaultHandler(QtWarningMsg, context(), text());
    }
    state.SetItemsProcessed(state.iterations());
}

char *putInt32(char *out, qint32 value)
{
    qToBigEndian(value, out);
    return out + 4;
}

// Writes a length and then the bytes, and returns the position after them. A null pointer becomes
// the length -1 with no bytes, as QDataStream writes a null QByteArray; an empty string becomes
// the length 0. The caller must have left room, since nothing is checked here.
char *putBytes(char *out, const char *bytes, int size)
{
    if (!bytes)
        return putInt32(out, -1);
    out = putInt32(out, size);
    std::memcpy(out, bytes, size_t(size));
    return out + size;
}

// The physical limit: the same eight fields in one buffer of exactly the
// right size, with plain byte writes. A reference only.
void bound(benchmark::State &state)
{
    const QMessageLogContext &c = context();
    for (auto _ : state) {
        const QByteArray utf8 = text().toUtf8();
        const int fileSize = int(std::strlen(c.file));
        const int functionSize = int(std::strlen(c.function));
        const int categorySize = int(std::strlen(c.category));
        // The 11 is "MESSAGE" with its length, 4 + 7. The fixed parts add up to 43, so this
        // message takes 43 + 47 (text) + 41 (file) + 38 (function) + 12 (category) = 181 bytes. A
        // field added below must be added here too, or the writes run past the buffer.
        const int size = 11 + 4 + 4 + utf8.size() + 4 + fileSize + 4 + 4 + functionSize + 4
                + categorySize + 8;
        std::unique_ptr<char[]> packet(new char[size_t(size)]);
        char *out = packet.get();
        out = putBytes(out, "MESSAGE", 7);
        out = putInt32(out, QtWarningMsg);
        out = putBytes(out, utf8.constData(), utf8.size());
        out = putBytes(out, c.file, fileSize);
        out = putInt32(out, c.line);
        out = putBytes(out, c.function, functionSize);
        out = putBytes(out, c.category, categorySize);
        qToBigEndian(qint64(1500), out);
        // Nothing reads the packet, so without this the compiler could drop the writes.
        benchmark::DoNotOptimize(packet.get());
    }
    state.SetItemsProcessed(state.iterations());
}

// Keeps each benchmark's time and rate, for the ratios printed at the end:
// the median when repetitions are asked for, else the one run.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // With repetitions the library also reports aggregates such as the mean and the
            // standard deviation; those must not overwrite the figure.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            const std::string name = run.run_name.str();
            // Once a median is known, a single run of the same name no longer replaces it.
            if (!median && medians.count(name))
                continue;
            if (median)
                medians.insert(name);
            // Per iteration and in the benchmark's time unit, which is nanoseconds here because no
            // benchmark sets another.
            nanoseconds[name] = run.GetAdjustedRealTime();
            const auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end())
                itemsPerSecond[name] = rate->second;
            const auto allocations = run.counters.find("allocs/msg");
            if (allocations != run.counters.end())
                allocationsPerMessage = allocations->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> nanoseconds;
    std::map<std::string, double> itemsPerSecond;
    // Negative until a run brings the counter, so main() can leave the line out when that
    // benchmark was filtered away.
    double allocationsPerMessage = -1;

private:
    std::set<std::string> medians;
};

// The plugin key and the services have to be set before instance(), which creates the connector on
// first use. Returns false if the service is missing or if enabling it left doNothing in place.
bool enableService()
{
    QQmlDebugConnector::setPluginKey(QStringLiteral("QInProcessConnector"));
    QQmlDebugConnector::setServices({QStringLiteral("DebugMessages")});
    QQmlDebugConnector *connector = QQmlDebugConnector::instance();
    QQmlDebugService *service = connector ? connector->service(QStringLiteral("DebugMessages"))
                                          : nullptr;
    if (!service)
        return false;
    qInstallMessageHandler(doNothing);
    service->setState(QQmlDebugService::Enabled);
    service->stateChanged(QQmlDebugService::Enabled);
    // Installing a handler is how Qt gives out the current one, so it is swapped out and put
    // straight back.
    forwardingHandler = qInstallMessageHandler(doNothing);
    qInstallMessageHandler(forwardingHandler);
    return forwardingHandler != doNothing;
}
} // namespace

int main(int argc, char *argv[])
{
    // Set before the application object exists, so that Qt sees the paths when it first looks for
    // plugins.
    qputenv("QT_PLUGIN_PATH", PLUGIN_PATHS);
    qputenv("QT_FORCE_STDERR_LOGGING", "1");
    // Nothing is installed yet, so this is Qt's own default handler.
    qtDefaultHandler = qInstallMessageHandler(nullptr);

    QCoreApplication app(argc, argv);
    QmlDebuggingEnabler enabler(false);
    if (!enableService()) {
        std::fprintf(stderr, "bench_forwarding: the plugin was not loaded from %s\n", PLUGIN_PATHS);
        return 1;
    }

    benchmark::RegisterBenchmark("forward", forward);
    benchmark::RegisterBenchmark("default", qtDefault);
    benchmark::RegisterBenchmark("bound", bound);
    benchmark::RegisterBenchmark("allocations", forwardAllocations)->Iterations(100000);
    // Runs with 1, 2, 4 and 8 threads; wall-clock time makes the rate that of all threads
    // together.
    benchmark::RegisterBenchmark("threads", forward)->ThreadRange(1, 8)->UseRealTime();

    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto &ns = reporter.nanoseconds;
    auto &rate = reporter.itemsPerSecond;
    std::printf("\n");
    // A benchmark filter on the command line can leave entries out; without the check, operator[]
    // would insert a zero and the ratio would mean nothing.
    if (ns.count("forward") && ns.count("default"))
        std::printf("forward / default          %6.2f   (goal <= 1.0)\n",
                    ns["forward"] / ns["default"]);
    if (ns.count("forward") && ns.count("bound"))
        std::printf("forward / bound            %6.2f   (goal <= 4.0)\n",
                    ns["forward"] / ns["bound"]);
    if (reporter.allocationsPerMessage >= 0)
        std::printf("allocations per message    %6.2f   (goal <= 3)\n",
                    reporter.allocationsPerMessage);
    // The library builds these names from the registered name, UseRealTime() and the thread count.
    // If the registration changes, they must follow, or the scaling line silently disappears.
    const std::string one = "threads/real_time/threads:1";
    const std::string eight = "threads/real_time/threads:8";
    if (rate.count(one) && rate.count(eight))
        std::printf("8 threads / 1 thread       %6.2f   (goal >= 5, with 8 cores free)\n",
                    rate[eight] / rate[one]);
    benchmark::Shutdown();
    return 0;
}

// Round trips through a private session bus to a server in another process, side by side with
// org.freedesktop.DBus.Peer.Ping on the same server (answered inside its bus library, so the
// floor of any call through the bus). Prints the ratios at the end.
//   automation_bench [benchmark options]
//   automation_bench --serve      (internal: the server process)
#include "automation/automationhost.h"
#include "automation/busnames.h"
#include "benchbus.h"
#include "hostloop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using namespace zavrix;

class SilentReporter final : public ErrorReporter {
public:
    // Goes to stderr, which the parent process forwards, so reports stay out of the results on
    // stdout.
    void present(const ErrorReport& report) override {
        std::fprintf(stderr, "report: %s\n", qPrintable(report.text));
    }
};

int serve(QCoreApplication& app) {
    FlightDataState state;
    // Non-zero record contents, so the fill copies real values.
    FlightRecord& record = state.record(MemoryModel::OF);
    record.ShipNorth = 1.5f;
    record.DEDLines.fill('D');
    record.Bearing.fill(2.0f);
    SilentReporter reporter;
    // This is the private bus: the parent puts its address in DBUS_SESSION_BUS_ADDRESS before
    // starting this process.
    QDBusConnection bus = QDBusConnection::sessionBus();
    AutomationHost host(state, reporter, bus);
    return zavrix::test::serveUntilBusCloses(app, host, bus, 200);
}

// Shared by the helpers below. main() must fill it before a message is built or a benchmark runs,
// since they read the connection, object path and process id from here.
struct Setup {
    QDBusConnection client{QString()};
    QString objectPath;
    qint64 serverPid = 0;
};
Setup g_setup;
// An odd number, so the median is a true middle sample. Four benchmarks of at least 0.2 s in 9
// rounds take 7.2 s or more.
constexpr int kRounds = 9;

// Blocks until the answer is in, so one call is one full round trip. A failure is printed and the
// error message returned like a reply; it does not stop the run.
QDBusMessage roundTrip(const QDBusMessage& message) {
    const QDBusMessage reply = g_setup.client.call(message, QDBus::Block);
    if (reply.type() != QDBusMessage::ReplyMessage)
        std::fprintf(stderr, "call failed: %s\n", qPrintable(reply.errorMessage()));
    return reply;
}

// CPU time of all the server's threads so far, in ns (the bus library's thread included).
double serverCpuNs() {
    double total = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(g_setup.serverPid));
    // Each thread has its own schedstat, whose first number is its time on a CPU in ns. A thread
    // that ends between the listing and the open is skipped.
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (schedstat.open(QIODevice::ReadOnly))
            total += schedstat.readAll().split(' ').value(0).toDouble();
    }
    return total;
}

double serverRssKiB() {
    QFile status(QStringLiteral("/proc/%1/status").arg(g_setup.serverPid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // A line such as "VmRSS: 1234 kB" loses its label and yields 1234. If the process is gone,
        // the result is 0.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble();
    }
    return 0;
}

void runCalls(benchmark::State& state, const QDBusMessage& message) {
    // Both readings of /proc lie outside the timed loop, so their cost does not count towards the
    // calls.
    const double cpuBefore = serverCpuNs();
    for (auto _ : state)
        benchmark::DoNotOptimize(roundTrip(message));
    // The growth in ns becomes us per call: 50,000,000 ns over 1000 iterations gives 50.
    state.counters["server_cpu_us"] = benchmark::Counter((serverCpuNs() - cpuBefore) / 1000.0 /
                                                         static_cast<double>(state.iterations()));
}

QDBusMessage pingMessage() {
    // Ping carries no arguments and returns none, which leaves the bare cost of the trip through
    // the bus.
    return QDBusMessage::createMethodCall(bus::kServiceName, QStringLiteral("/"),
                                          QStringLiteral("org.freedesktop.DBus.Peer"),
                                          QStringLiteral("Ping"));
}

QDBusMessage propertiesCall(const QString& member, const QVariantList& args) {
    // Copies the object path now, so this may be called only after main() has stored the path from
    // Create; the same holds for objectCall().
    QDBusMessage message =
        QDBusMessage::createMethodCall(bus::kServiceName, g_setup.objectPath,
                                       QStringLiteral("org.freedesktop.DBus.Properties"), member);
    message.setArguments(args);
    return message;
}

QDBusMessage objectCall(const QString& member) {
    return QDBusMessage::createMethodCall(bus::kServiceName, g_setup.objectPath,
                                          bus::kObjectInterface, member);
}

// Keeps every run's time per call (ns) by benchmark family, to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // A run without iterations has no time per call and would divide by zero.
            if (run.iterations > 0) {
                // The function name leaves out the suffixes for minimum time and real time, and
                // the rounds of one call share it, so their figures gather in one list.
                const std::string family = run.run_name.function_name;
                // The library gives the seconds of the whole run: 0.2 s over 1000 iterations
                // becomes 200,000 ns per call.
                times[family].push_back(run.real_accumulated_time * 1e9 /
                                        static_cast<double>(run.iterations));
                const auto cpu = run.counters.find("server_cpu_us");
                if (cpu != run.counters.end())
                    serverCpu[family].push_back(cpu->second.value);
            }
        }
        // Hands the runs on, so the usual console table still appears.
        ConsoleReporter::ReportRuns(runs);
    }
    // Kept in the order the rounds ran; main() pairs entries of different calls by index.
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::vector<double>> serverCpu; // us per call
};

// Sorts a copy, so the caller's list keeps its round order. Nine values give index 4; an even
// count gives the upper of the two middle ones, an empty list 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Must come before the bus is set up: the child runs this same program, and without this
    // branch it would start a bus and a child of its own.
    if (argc > 1 && QByteArray(argv[1]) == "--serve")
        return serve(app);

    // A private bus of our own for this run.
    QTemporaryDir directory;
    if (!directory.isValid())
        return 1;
    QProcess daemon;
    const QString address = bench::startPrivateBus(daemon, directory);
    if (address.isEmpty())
        return 1;

    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    server.setProcessEnvironment(environment);
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve")});
    if (!server.waitForStarted())
        return 1;
    g_setup.serverPid = server.processId();

    g_setup.client = QDBusConnection::connectToBus(address, QStringLiteral("bench-client"));
    // A started process has not yet claimed its bus name, so the name is polled every 10 ms for up
    // to 10 s.
    QDeadlineTimer deadline(10000);
    while (!g_setup.client.interface()->isServiceRegistered(bus::kServiceName).value()) {
        if (deadline.hasExpired())
            return 1;
        QThread::msleep(10);
    }
    const QDBusMessage created = roundTrip(QDBusMessage::createMethodCall(
        bus::kServiceName, bus::kFactoryPath, bus::kFactoryInterface, QStringLiteral("Create")));
    g_setup.objectPath = qvariant_cast<QDBusObjectPath>(created.arguments().value(0)).path();
    // One fill before the measurements, so the first timed fill is not the object's first.
    roundTrip(objectCall(QStringLiteral("FillFlightData")));

    const QDBusMessage ping = pingMessage();
    const QDBusMessage getOne = propertiesCall(
        QStringLiteral("Get"), {QString(bus::kObjectInterface), QStringLiteral("ShipNorth")});
    const QDBusMessage fill = objectCall(QStringLiteral("FillFlightData"));
    const QDBusMessage getAll =
        propertiesCall(QStringLiteral("GetAll"), {QString(bus::kObjectInterface)});

    // The four calls take turns in short rounds, so a busy moment of the machine hits all of a
    // round alike; each round's times are compared with that round's Ping.
    for (int round = 0; round < kRounds; ++round) {
        // Only registers; the runs follow in this order at RunSpecifiedBenchmarks. Real time is
        // needed because the client spends the call waiting, which its own CPU time would not
        // show.
        benchmark::RegisterBenchmark("Ping", runCalls, ping)->MinTime(0.2)->UseRealTime();
        benchmark::RegisterBenchmark("GetProperty", runCalls, getOne)->MinTime(0.2)->UseRealTime();
        benchmark::RegisterBenchmark("FillFlightData", runCalls, fill)->MinTime(0.2)->UseRealTime();
        benchmark::RegisterBenchmark("GetAll", runCalls, getAll)->MinTime(0.2)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const std::vector<double>& pings = reporter.times["Ping"];
    std::printf(
        "\nper call, median of %d rounds; ratio to the same round's Ping, median (min-max):\n",
        kRounds);
    for (const char* name : {"Ping", "GetProperty", "FillFlightData", "GetAll"}) {
        const std::vector<double>& times = reporter.times[name];
        std::vector<double> ratios;
        // Compares entries of the same round. The double bound covers lists of unequal length, as
        // when a filter option leaves out Ping.
        for (std::size_t i = 0; i < times.size() && i < pings.size(); ++i)
            ratios.push_back(times[i] / pings[i]);
        // For an empty list both iterators are the end and must not be read, hence the checks in
        // the output below.
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("  %-15s %8.1f us  %5.2f x  (%.2f-%.2f)  server CPU %5.1f us\n", name,
                    median(times) / 1000.0, median(ratios), ratios.empty() ? 0.0 : *low,
                    ratios.empty() ? 0.0 : *high, median(reporter.serverCpu[name]));
    }

    // Memory: the server's resident size before and after one client fills its allowance.
    const double rssBefore = serverRssKiB();
    int held = 1; // the object made above
    QDBusMessage refused;
    const QDBusMessage createCall = QDBusMessage::createMethodCall(
        bus::kServiceName, bus::kFactoryPath, bus::kFactoryInterface, QStringLiteral("Create"));
    // Asks for one object more than the cap, so the last call shows the refusal. It calls the bus
    // directly because roundTrip() would print that expected answer as a failure.
    while (held <= bus::kDefaultObjectCapPerClient) {
        const QDBusMessage reply = g_setup.client.call(createCall, QDBus::Block);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            refused = reply;
            break;
        }
        ++held;
    }
    const double rssAfter = serverRssKiB();
    // Divides by one less than the count, because the first object existed before rssBefore was
    // taken.
    std::printf("\n%d objects of one client: server grew by %.0f KiB (%.2f KiB per object); "
                "the next Create: %s\n",
                held, rssAfter - rssBefore, (rssAfter - rssBefore) / (held - 1),
                qPrintable(refused.errorName() + QStringLiteral(" ") + refused.errorMessage()));

    // Qt closes a named connection once no QDBusConnection object refers to it, so the global
    // handle is replaced before the disconnect.
    g_setup.client = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("bench-client"));
    // The client has left: the server frees its objects and gives the pages back.
    QThread::msleep(1000);
    std::printf("after the client left: %.0f KiB above the start\n", serverRssKiB() - rssBefore);
    // The daemon goes first because the server process serves until its bus closes; then it gets
    // up to 5 s to finish.
    daemon.terminate();
    daemon.waitForFinished();
    server.waitForFinished(5000);
    benchmark::Shutdown();
    return 0;
}

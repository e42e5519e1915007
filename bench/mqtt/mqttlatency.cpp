// From the refresh tick that reads a change to a subscriber on the same machine receiving it.
//
//   bench_mqtt_latency [--ticks N] [--interval MS] [--qos 0|1] [--no-json]
//                      [--deadband FIELD=VALUE,...]
//
// Starts its own Mosquitto on a free loopback port. The main thread is the server: every
// interval it puts the next demo-flight record into the state and runs the change detector,
// which publishes the changed values, exactly as after a refresh tick. VersionNum carries the
// tick number; it is the last value of each tick's batch, so its latency covers the whole
// batch. A subscriber thread (libmosquitto's own loop) stamps each arrival. Reported: latency
// percentiles, messages and payload bytes per tick, and the server thread's CPU time per tick.
// --deadband sets the publisher's deadbands as --mqtt-deadband does (KIAS's latency then counts
// only the ticks that sent it).

#include "demoflight.h"
#include "mosquittobroker.h"
#include "mqtt/mqttpublisher.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

using namespace zavrix;
using Clock = std::chrono::steady_clock;

namespace {

struct Arrivals {
    std::vector<std::atomic<std::int64_t>> firstValue; // KIAS, early in each batch (ns)
    std::vector<std::atomic<std::int64_t>> lastValue;  // VersionNum, the batch's last value
    std::atomic<std::int64_t> messages{0};
    std::atomic<std::int64_t> bytes{0};
    std::atomic<int> lastTick{-1};
    explicit Arrivals(int ticks)
        : firstValue(static_cast<std::size_t>(ticks))
        , lastValue(static_cast<std::size_t>(ticks)) {}
};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void printPercentiles(const char* what, std::vector<double> us) {
    if (us.empty()) {
        std::printf("%-34s no samples\n", what);
        return;
    }
    std::sort(us.begin(), us.end());
    const auto at = [&](double p) { return us[static_cast<std::size_t>(p * (us.size() - 1))]; };
    std::printf("%-34s median %7.0f us  p90 %7.0f us  p99 %7.0f us  max %7.0f us  (%zu ticks)\n",
                what, at(0.5), at(0.9), at(0.99), us.back(), us.size());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int ticks = 500;
    int intervalMs = 20;
    int qos = 0;
    bool json = true;
    ValueLimits limits;
    const char* deadbands = "none";
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--no-json"))
            json = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--ticks"))
            ticks = std::max(10, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--interval"))
            intervalMs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--qos"))
            qos = std::atoi(argv[i + 1]) == 1 ? 1 : 0;
        else if (!std::strcmp(argv[i], "--deadband")) {
            const Parsed<ValueLimits> parsed = parseDeadbands(QString::fromLocal8Bit(argv[i + 1]));
            if (!parsed) {
                std::fprintf(stderr, "--deadband %s\n", qPrintable(parsed.reason()));
                return 2;
            }
            limits.merge(*parsed);
            deadbands = argv[i + 1];
        }
    }

    test::MosquittoBroker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "cannot start mosquitto\n");
        return 1;
    }

    Arrivals arrivals(ticks);
    mosquitto_lib_init();
    mosquitto* subscriber = mosquitto_new(nullptr, true, &arrivals);
    mosquitto_message_callback_set(
        subscriber, [](mosquitto*, void* data, const mosquitto_message* m) {
            const std::int64_t at = nowNs();
            auto* arrived = static_cast<Arrivals*>(data);
            arrived->messages.fetch_add(1);
            arrived->bytes.fetch_add(m->payloadlen);
            const bool first = !std::strcmp(m->topic, "zavrix/KIAS");
            const bool last = !std::strcmp(m->topic, "zavrix/VersionNum");
            if (!first && !last)
                return;
            if (last) {
                const int tick = std::atoi(std::string(static_cast<const char*>(m->payload),
                                                       static_cast<std::size_t>(m->payloadlen))
                                               .c_str());
                if (tick >= 0 && tick < static_cast<int>(arrived->lastValue.size()))
                    arrived->lastValue[static_cast<std::size_t>(tick)] = at;
                arrived->lastTick = tick;
            } else {
                // KIAS of tick n arrives before VersionNum of tick n.
                const int tick = arrived->lastTick + 1;
                if (tick >= 0 && tick < static_cast<int>(arrived->firstValue.size()))
                    arrived->firstValue[static_cast<std::size_t>(tick)] = at;
            }
        });
    if (mosquitto_connect(subscriber, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(subscriber, nullptr, "zavrix/#", qos) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(subscriber) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "cannot subscribe\n");
        return 1;
    }

    FlightDataState state;
    state.setSimActive(true);
    RecordChangeDetector changes(state);
    BrokerSettings settings =
        parseBrokerUrl(QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port())).value();
    settings.qos = qos;
    class Silent : public ErrorReporter {
        void present(const ErrorReport& report) override {
            std::fprintf(stderr, "%s\n", qPrintable(report.text));
        }
    } reporter;
    // --no-json: a fixed document, to tell the whole-record JSON's share of the cost.
    MqttPublisher publisher(
        state, settings, reporter, {},
        json ? TopicPublisher::JsonDocument() : [] { return QByteArray("{}"); }, limits);
    QObject::connect(&changes, &RecordChangeDetector::changed, &publisher,
                     &MqttPublisher::recordChanged);
    publisher.start();

    // Connected, and the first full publication out of the way.
    // Waits in a real event loop, so that the profile of a run shows the ticks only.
    const auto waitMs = [](int ms, BrokerLink* until = nullptr) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        if (until)
            QObject::connect(until, &BrokerLink::connected, &loop, &QEventLoop::quit);
        loop.exec();
    };
    if (publisher.link().state() != BrokerLink::State::Connected)
        waitMs(5000, &publisher.link());
    state.record(MemoryModel::OF).VersionNum = -1;
    changes.update();
    waitMs(1000);
    arrivals.lastTick = -1;
    arrivals.messages = 0;
    arrivals.bytes = 0;

    std::vector<std::int64_t> tickAt(static_cast<std::size_t>(ticks));
    int tick = 0;
    const double cpuStart = threadCpuSeconds();
    const auto wallStart = Clock::now();
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        FlightRecord& record = state.record(MemoryModel::OF);
        record = demoFlightRecord(tick * intervalMs / 1000.0);
        record.VersionNum = tick;
        tickAt[static_cast<std::size_t>(tick)] = nowNs();
        changes.update();
        if (++tick == ticks) {
            timer.stop();
            QTimer::singleShot(500, &app, &QCoreApplication::quit);
        }
    });
    timer.start(intervalMs);
    app.exec();
    const double cpu = threadCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();

    std::vector<double> first, last;
    for (int i = 0; i < ticks; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (arrivals.lastValue[at] > 0)
            last.push_back(static_cast<double>(arrivals.lastValue[at] - tickAt[at]) / 1000.0);
        if (arrivals.firstValue[at] > 0)
            first.push_back(static_cast<double>(arrivals.firstValue[at] - tickAt[at]) / 1000.0);
    }
    std::printf("demo flight, %d ticks every %d ms, QoS %d, deadbands %s, broker and subscriber "
                "on loopback\n",
                ticks, intervalMs, qos, deadbands);
    printPercentiles("tick -> KIAS received", first);
    printPercentiles("tick -> last value received", last);
    std::printf("messages received per tick: %.1f, payload bytes per tick: %.0f\n",
                static_cast<double>(arrivals.messages.load()) / ticks,
                static_cast<double>(arrivals.bytes.load()) / ticks);
    std::printf("server thread CPU: %.1f us per tick, %.2f %% of one core\n", 1e6 * cpu / ticks,
                100.0 * cpu / wall);
    std::printf("link still publishing after the run: %s\n",
                publisher.link().canPublish() ? "yes" : "NO (backlog stuck)");

    mosquitto_disconnect(subscriber);
    mosquitto_loop_stop(subscriber, false);
    mosquitto_destroy(subscriber);
    publisher.stop();
    return last.size() == static_cast<std::size_t>(ticks) ? 0 : 1;
}

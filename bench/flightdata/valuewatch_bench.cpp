// The cost of the per-client filter on one refresh tick: 50 clients, each following 20 fields
// with gauge deadbands, against a record where every followed value moves a little each tick
// (the worst case: every comparison runs to the deadband arithmetic).

#include "flightdata/valuewatch.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace zavrix;

namespace {

constexpr const char* kGaugeFields[] = {
    "KIAS",      "Mach",      "Alpha",          "Beta",          "Pitch",
    "Roll",      "Yaw",       "ShipDown",       "ShipDownRate",  "RPM",
    "FTIT",      "NozzlePos", "OilPressure",    "FuelFlow",      "GS",
    "ShipNorth", "ShipEast",  "CurrentHeading", "DesiredCourse", "CourseDeviation"};

std::vector<WatchedValue> gaugeValues(float deadband) {
    std::vector<WatchedValue> values;
    for (const char* name : kGaugeFields)
        values.push_back(
            {static_cast<int>(findField(name) - kRecordFields.data()), -1, deadband, 0});
    return values;
}

void BM_FilterOneTick(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    const float deadband = state.range(1) != 0 ? 0.5f : 0.0f;
    std::vector<ValueWatch> watches;
    for (std::size_t i = 0; i < clients; ++i)
        watches.emplace_back(gaugeValues(deadband));
    FlightRecord record{};
    std::int64_t nowNs = 0;
    std::uint64_t tick = 0;
    std::size_t due = 0;
    for (auto _ : state) {
        nowNs += 20'000'000; // 50 Hz
        ++tick;
        const float step = static_cast<float>(nowNs / 20'000'000) * 0.01f;
        record.KIAS = 300.0f + step;
        record.Pitch = step;
        record.RPM = 80.0f + step;
        record.ShipNorth = 1000.0f + step * 10.0f;
        record.FTIT = 600.0f + step;
        for (ValueWatch& watch : watches)
            due += watch.takeDue(record, RecordLayout::OpenFalcon, tick, nowNs).size();
    }
    benchmark::DoNotOptimize(due);
    state.counters["values"] = static_cast<double>(clients * std::size(kGaugeFields));
}

} // namespace

// Arguments: clients, deadband (1) or exact comparison (0).
BENCHMARK(BM_FilterOneTick)
    ->Args({50, 1})
    ->Args({50, 0})
    ->Args({10, 1})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

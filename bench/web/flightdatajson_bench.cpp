// Cost of the web service's JSON documents: the whole record (GET /api/flightdata and the
// first stream message) and a typical delta.
#include "benchrecord.h"
#include "formats/flightdatajson.h"

#include <benchmark/benchmark.h>

namespace {

using namespace zavrix;

void wholeRecord(benchmark::State& state, MemoryModel model) {
    FlightDataState data;
    data.setMemoryModel(model);
    data.setSimActive(true);
    data.record(model) = bench::busyRecord();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const QByteArray json = flightDataJson(data);
        bytes = static_cast<std::size_t>(json.size());
        benchmark::DoNotOptimize(json.constData());
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_WholeRecordJson_OF(benchmark::State& state) {
    wholeRecord(state, MemoryModel::OF);
}
void BM_WholeRecordJson_BMS2(benchmark::State& state) {
    wholeRecord(state, MemoryModel::BMS2);
}
BENCHMARK(BM_WholeRecordJson_OF);
BENCHMARK(BM_WholeRecordJson_BMS2);

// Six moving values: what a tick of level flight typically changes.
void BM_DeltaJson(benchmark::State& state) {
    FlightDataState data;
    data.record(MemoryModel::OF) = bench::busyRecord();
    FieldSet fields;
    for (const char* name : {"ShipNorth", "ShipEast", "KIAS", "Pitch", "Roll", "FuelFlow"})
        fields.set(static_cast<std::size_t>(findField(name) - kRecordFields.data()));
    for (auto _ : state) {
        const QByteArray json =
            flightDataJson(data, fields, JsonHead{.model = false, .simActive = false});
        benchmark::DoNotOptimize(json.constData());
    }
}
BENCHMARK(BM_DeltaJson);

} // namespace

BENCHMARK_MAIN();

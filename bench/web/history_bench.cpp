// Cost of the web service's history ring: a sample per tick, a plot's minute as JSON, and what
// 10 minutes at 50 Hz of every number field hold (the heap's growth, measured).
#include "benchrecord.h"
#include "web/fieldhistory.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

namespace {

using namespace zavrix;

int fieldIndex(std::string_view name) {
    return static_cast<int>(findField(name) - kRecordFields.data());
}

// A full ring, every sample 20 ms after the one before.
void fill(FieldHistory& history, FlightRecord& record, std::int64_t& now) {
    for (std::size_t i = 0; i < history.capacity(); ++i) {
        record.KIAS += 0.25f;
        now += 20;
        history.record(record, now);
    }
}

void BM_HistorySample(benchmark::State& state) {
    FieldHistory history;
    FlightRecord record = bench::busyRecord();
    std::int64_t now = 0;
    fill(history, record, now);
    for (auto _ : state) {
        record.KIAS += 0.25f;
        now += 20;
        history.record(record, now);
    }
}
BENCHMARK(BM_HistorySample);

// What a plot asks for when it opens: the last minute (3000 samples at 50 Hz) of fields.
void BM_HistoryMinuteJson(benchmark::State& state) {
    FieldHistory history;
    FlightRecord record = bench::busyRecord();
    std::int64_t now = 0;
    fill(history, record, now);
    std::vector<int> fields;
    for (const char* name : {"KIAS", "Alpha", "Pitch", "Roll"})
        fields.push_back(fieldIndex(name));
    fields.resize(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const QByteArray json = history.json(fields, MemoryModel::OF, 60, now);
        bytes = static_cast<std::size_t>(json.size());
        benchmark::DoNotOptimize(json.constData());
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistoryMinuteJson)->Arg(1)->Arg(4);

// The heap a full ring takes: 10 minutes at 50 Hz of every number field.
void BM_HistoryFullRingMemory(benchmark::State& state) {
    std::size_t grown = 0;
    std::size_t expected = 0;
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        FieldHistory history;
        FlightRecord record = bench::busyRecord();
        std::int64_t now = 0;
        fill(history, record, now);
        grown = mallinfo2().uordblks - before;
        expected = history.fullBytes();
    }
    state.counters["heap_bytes"] = static_cast<double>(grown);
    state.counters["ring_bytes"] = static_cast<double>(expected);
    state.counters["fields"] = static_cast<double>(FieldHistory::numberFieldCount());
}
BENCHMARK(BM_HistoryFullRingMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

// What recording costs the server per refresh tick: the recorder's whole work for one tick of
// the demo flight at 50 Hz (encoding the record, finding the changed bytes, and every 50th
// tick compressing and handing over a chunk), and the chunk encoder alone.
#include "demoflight.h"
#include "flightdata/recordfields.h"
#include "formats/recording.h"
#include "recorder/flightrecorder.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <span>

namespace {

using namespace zavrix;

constexpr std::int64_t kTickNs = 20'000'000; // 50 Hz

void BM_RecorderTick(benchmark::State& run) {
    QTemporaryDir folder;
    FlightDataState state;
    state.setSimActive(true);
    std::int64_t nowNs = 0;
    FlightRecorder recorder(state, {folder.path(), {}, 0}, {}, {}, [&nowNs] { return nowNs; });
    std::uint64_t tick = 0;
    for (auto _ : run) {
        ++tick;
        nowNs += kTickNs;
        state.record(MemoryModel::OF) = demoFlightRecord(static_cast<double>(nowNs) / 1e9);
        recorder.changed(tick, Freshness::Active);
    }
    recorder.stop();
    run.SetItemsProcessed(run.iterations());
}
BENCHMARK(BM_RecorderTick);

void BM_ChunkEncoderAdd(benchmark::State& run) {
    recording::ChunkEncoder encoder;
    recording::Sample sample;
    sample.record.resize(static_cast<qsizetype>(kOpenFalconSize));
    std::uint64_t tick = 0;
    for (auto _ : run) {
        ++tick;
        sample.tick = tick;
        sample.timeUs = static_cast<std::int64_t>(tick) * 20'000;
        encodeRecord(RecordLayout::OpenFalcon,
                     demoFlightRecord(static_cast<double>(sample.timeUs) / 1e6),
                     std::as_writable_bytes(std::span(sample.record.data(), kOpenFalconSize)));
        if (encoder.due(sample.timeUs))
            benchmark::DoNotOptimize(encoder.takeChunk());
        encoder.add(sample);
    }
}
BENCHMARK(BM_ChunkEncoderAdd);

} // namespace

BENCHMARK_MAIN();

// Cost of building one data frame, and of the number texts it is made of.
#include "benchrecord.h"
#include "formats/frameencoder.h"
#include "formats/numbertext.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <vector>

namespace {

using namespace zavrix;

// Shared body of both frame benchmarks. The record and the fields object are made outside the
// timed loop, so only encodeFrame is measured, and each pass after the first starts from the
// fields the previous one left.
void encodeFrameOf(benchmark::State& state, RecordLayout layout) {
    const FlightRecord record = bench::busyRecord();
    FrameFields fields;
    for (auto _ : state) {
        encodeFrame(record, layout, true, fields);
        // Makes the frame's address count as used; the clobber after it makes the bytes written
        // there count as well, so the encoding can't be dropped as dead work.
        benchmark::DoNotOptimize(fields.frame().data());
        benchmark::ClobberMemory();
    }
    state.counters["frame_bytes"] = static_cast<double>(fields.frame().size());
}

void BM_EncodeFrame_OF_AF(benchmark::State& state) {
    encodeFrameOf(state, RecordLayout::OpenFalcon);
}
void BM_EncodeFrame_BMS2(benchmark::State& state) {
    encodeFrameOf(state, RecordLayout::Bms2);
}
BENCHMARK(BM_EncodeFrame_OF_AF);
BENCHMARK(BM_EncodeFrame_BMS2);

// Copies the values out, because the record they come from is gone when this returns.
std::vector<float> busySingles() {
    const FlightRecord record = bench::busyRecord();
    return {record.Bearing.begin(), record.Bearing.end()};
}

void BM_WriteSingle(benchmark::State& state) {
    const std::vector<float> values = busySingles();
    char buffer[kNumberWriteRoom];
    std::size_t i = 0;
    for (auto _ : state) {
        // The index wraps round the values so that no single number's length decides the result.
        // The comparison below pays for the same modulo.
        benchmark::DoNotOptimize(writeSingle(buffer, values[i++ % values.size()]));
    }
}
BENCHMARK(BM_WriteSingle);

// The library conversion the writer's digits agree with, for comparison.
void BM_StdToChars(benchmark::State& state) {
    const std::vector<float> values = busySingles();
    char buffer[kNumberWriteRoom];
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            std::to_chars(buffer, buffer + sizeof buffer, values[i++ % values.size()]).ptr);
    }
}
BENCHMARK(BM_StdToChars);

} // namespace

BENCHMARK_MAIN();

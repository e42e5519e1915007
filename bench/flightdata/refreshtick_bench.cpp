// The cost of one refresh tick (copy the record out of a real POSIX area, then decode it) and of
// decoding alone, for the 1948-byte OF record and the 1320-byte BMS2 record.
#include "common/errorreport.h"
#include "flightdata/flightdatastate.h"
#include "flightdata/posixsharedmemory.h"
#include "flightdata/recordfields.h"
#include "flightdata/sharedmemorylink.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace zavrix;

// A record with every byte non-zero, so no decode step can take a shortcut on zeros.
std::vector<std::byte> sampleBytes(RecordLayout layout) {
    std::vector<std::byte> bytes(recordSize(layout));
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::byte>(0x41 + i % 23);
    return bytes;
}

// A real area holding the sample record, removed at the end.
class Area {
public:
    explicit Area(std::size_t size)
        : m_name("/zavrix-bench-" + std::to_string(::getpid())) {
        const int fd = ::shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
            throw std::runtime_error("cannot create the benchmark's shared memory");
        const auto bytes = sampleBytes(RecordLayout::OpenFalcon);
        if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot fill the benchmark's shared memory");
        ::close(fd);
    }
    ~Area() { ::shm_unlink(m_name.c_str()); }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
};

class DiscardingReporter final : public ErrorReporter {
public:
    void present(const ErrorReport&) override { ++reports; }
    int reports = 0;
};

MemoryModel modelOf(const benchmark::State& state) {
    return kAllMemoryModels[static_cast<std::size_t>(state.range(0))];
}

void BM_DecodeRecord(benchmark::State& state) {
    const MemoryModel model = modelOf(state);
    const auto bytes = sampleBytes(layoutOf(model));
    FlightRecord record;
    for (auto _ : state) {
        decodeRecord(layoutOf(model), bytes, record);
        benchmark::DoNotOptimize(record);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(modelCode(model)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_EncodeRecord(benchmark::State& state) {
    const MemoryModel model = modelOf(state);
    FlightRecord record;
    decodeRecord(layoutOf(model), sampleBytes(layoutOf(model)), record);
    std::vector<std::byte> bytes(recordSize(model));
    for (auto _ : state) {
        encodeRecord(layoutOf(model), record, bytes);
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(modelCode(model)));
}

// One tick of an active link: copy from the mapped area, then decode into the record copy.
void BM_RefreshTick(benchmark::State& state) {
    const MemoryModel model = modelOf(state);
    const Area area(kOpenFalconSize);
    PosixSharedMemory source(area.name());
    FlightDataState flightData;
    flightData.setMemoryModel(model);
    DiscardingReporter reporter;
    SharedMemoryLink link(flightData, source, reporter);
    link.RefreshTick(0); // the first tick opens the area
    if (!flightData.simActive()) {
        state.SkipWithError("the link did not open the area");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(link.RefreshTick(0));
        benchmark::ClobberMemory();
    }
    if (reporter.reports != 0 || flightData.record(model).DEDLines[0] == '\0')
        state.SkipWithError("ticks failed or copied nothing");
    state.SetLabel(std::string(modelCode(model)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recordSize(model)));
}

// Arguments: index into kAllMemoryModels (0 OF, 1 BMS2).
BENCHMARK(BM_DecodeRecord)->Arg(0)->Arg(1);
BENCHMARK(BM_EncodeRecord)->Arg(0)->Arg(1);
BENCHMARK(BM_RefreshTick)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();

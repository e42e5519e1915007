// How often a copy of the record mixes two writes of the simulator, and whether copying twice
// and comparing (copying again while the two differ) is worth its cost.
//
// A writer thread stands in for the simulator: every period it writes a whole 1948-byte record
// into a real POSIX area, every 4-byte word holding the write's sequence number. A reader copies
// the record as fast as a 1 ms refresh tick would, many times over, and counts copies whose
// words are not all the same number (torn). Both ways run in turn under the same writer.
//
// Usage: bench_flightdata_torn [--seconds S] [--writer-hz N] [--reader-hz N]

#include "flightdata/busguard.h"
#include "flightdata/flightrecord.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using zavrix::kOpenFalconSize;
constexpr std::size_t kWords = kOpenFalconSize / 4;

struct Figures {
    std::uint64_t copies = 0;
    std::uint64_t torn = 0;
    std::uint64_t retries = 0;
    double nanosecondsPerCopy = 0;
};

bool isTorn(const std::uint32_t* words) {
    for (std::size_t i = 1; i < kWords; ++i)
        if (words[i] != words[0])
            return true;
    return false;
}

// volatile source: the copies must really read the shared bytes each time.
void copyPlain(std::uint32_t* out, const volatile std::uint32_t* area) {
    zavrix::copyGuardedAgainstBusError(out, const_cast<const std::uint32_t*>(area),
                                       kOpenFalconSize);
}

// Copies until two copies in a row agree (at most 4 rounds); returns the extra copies made.
int copyTwiceAndCompare(std::uint32_t* out, const volatile std::uint32_t* area) {
    std::uint32_t second[kWords];
    copyPlain(out, area);
    for (int round = 0; round < 4; ++round) {
        copyPlain(second, area);
        if (std::memcmp(out, second, kOpenFalconSize) == 0)
            return round + 1;
        std::memcpy(out, second, kOpenFalconSize);
    }
    return 5;
}

Figures run(bool twice, const volatile std::uint32_t* area, double seconds, int readerHz) {
    Figures figures;
    std::uint32_t copy[kWords];
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto pause = std::chrono::nanoseconds(1'000'000'000 / readerHz);
    auto next = Clock::now();
    Clock::duration busy{};
    while (Clock::now() < end) {
        const auto start = Clock::now();
        if (twice)
            figures.retries += static_cast<std::uint64_t>(copyTwiceAndCompare(copy, area) - 1);
        else
            copyPlain(copy, area);
        busy += Clock::now() - start;
        ++figures.copies;
        if (isTorn(copy))
            ++figures.torn;
        next += pause;
        while (Clock::now() < next) {
        }
    }
    figures.nanosecondsPerCopy = std::chrono::duration<double, std::nano>(busy).count() /
                                 static_cast<double>(figures.copies);
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    int writerHz = 1000;
    int readerHz = 50000; // many more copies than ticks, to count rare tears in seconds
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (option == "--writer-hz")
            writerHz = std::atoi(argv[i + 1]);
        else if (option == "--reader-hz")
            readerHz = std::atoi(argv[i + 1]);
    }
    const std::string name = "/zavrix-torn-" + std::to_string(::getpid());
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::ftruncate(fd, kOpenFalconSize) != 0)
        return 1;
    auto* area = static_cast<volatile std::uint32_t*>(
        ::mmap(nullptr, kOpenFalconSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    ::shm_unlink(name.c_str());

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::uint32_t sequence = 0;
        auto next = Clock::now();
        while (!stop.load(std::memory_order_relaxed)) {
            ++sequence;
            for (std::size_t i = 0; i < kWords; ++i)
                area[i] = sequence; // word by word, as a plain struct assignment does
            next += std::chrono::nanoseconds(1'000'000'000 / writerHz);
            std::this_thread::sleep_until(next);
        }
    });

    const char* names[] = {"plain copy", "copy twice and compare"};
    Figures totals[2];
    for (int round = 0; round < 4; ++round) {
        for (int way = 0; way < 2; ++way) {
            const Figures figures = run(way == 1, area, seconds / 4, readerHz);
            totals[way].copies += figures.copies;
            totals[way].torn += figures.torn;
            totals[way].retries += figures.retries;
            totals[way].nanosecondsPerCopy += figures.nanosecondsPerCopy / 4;
        }
    }
    stop = true;
    writer.join();
    std::printf("writer %d Hz, %.1f s per way\n", writerHz, seconds);
    for (int way = 0; way < 2; ++way) {
        const Figures& f = totals[way];
        std::printf("%-24s %9llu copies, %5llu torn (1 in %.0f), %.0f ns per copy, %llu retries\n",
                    names[way], static_cast<unsigned long long>(f.copies),
                    static_cast<unsigned long long>(f.torn),
                    f.torn ? static_cast<double>(f.copies) / static_cast<double>(f.torn) : 0.0,
                    f.nanosecondsPerCopy, static_cast<unsigned long long>(f.retries));
    }
    return 0;
}

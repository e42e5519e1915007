// Checks the text of every one of the 2^32 single-precision bit patterns: it reads back to the
// same 32 bits, and for finite values it is exactly what std::to_chars writes. Takes minutes;
// run it after any change to numbertext.cpp. Exit status 1 on the first kind of mismatch.
//
// Usage: bench_net_singles_exhaustive [STRIDE]   (STRIDE > 1 checks every STRIDE-th pattern)

#include "formats/numbertext.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    const std::uint64_t stride = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 1;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<std::uint64_t> checked{0}, mismatches{0}, lost{0};

    auto work = [&](unsigned part) {
        char ours[zavrix::kNumberWriteRoom];
        char reference[64];
        std::uint64_t count = 0;
        for (std::uint64_t i = part * stride; i < (std::uint64_t{1} << 32); i += threads * stride) {
            const auto bits = static_cast<std::uint32_t>(i);
            const float value = std::bit_cast<float>(bits);
            const char* end = zavrix::writeSingle(ours, value);
            const std::string_view text(ours, static_cast<std::size_t>(end - ours));
            if ((bits & 0x7f800000) != 0x7f800000) {
                const char* referenceEnd = std::to_chars(reference, reference + 64, value).ptr;
                if (text != std::string_view(reference, referenceEnd - reference) &&
                    mismatches++ < 10)
                    std::printf("%08x: %.*s, std::to_chars %.*s\n", bits, int(text.size()),
                                text.data(), int(referenceEnd - reference), reference);
            }
            const auto parsed = zavrix::parseSingle(text);
            if ((!parsed || std::bit_cast<std::uint32_t>(*parsed) != bits) && lost++ < 10)
                std::printf("%08x: %.*s does not read back\n", bits, int(text.size()), text.data());
            ++count;
        }
        checked += count;
    };
    std::vector<std::thread> pool;
    for (unsigned part = 0; part < threads; ++part)
        pool.emplace_back(work, part);
    for (auto& thread : pool)
        thread.join();
    std::printf("%llu patterns checked: %llu differ from std::to_chars, %llu do not read back\n",
                static_cast<unsigned long long>(checked.load()),
                static_cast<unsigned long long>(mismatches.load()),
                static_cast<unsigned long long>(lost.load()));
    return mismatches == 0 && lost == 0 ? 0 : 1;
}

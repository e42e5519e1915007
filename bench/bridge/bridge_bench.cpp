// zavrix-bridge.exe under Wine, measured: how soon a Linux reader sees the simulator's write
// (zero-copy and copy mode), what copying costs the bridge, and how soon a departed simulator's
// area is made again. Runs in a Wine prefix of its own; takes about a minute.

#include "tests/winesession.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zavrix::bridge::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL; // 100 ns since 1601

std::uint64_t nowAsFileTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return kUnixEpochAsFileTime + std::uint64_t(now.tv_sec) * 10000000ULL + now.tv_nsec / 100;
}

std::string areaName(const char* what) {
    return std::string("zavrix-bridge-bench-") + std::to_string(::getpid()) + "-" + what;
}

struct Summary {
    double median = 0, p99 = 0, max = 0;
    std::size_t count = 0;
};

Summary summarise(std::vector<double> values) {
    Summary summary;
    if (values.empty())
        return summary;
    std::sort(values.begin(), values.end());
    summary.count = values.size();
    summary.median = values[values.size() / 2];
    summary.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    summary.max = values.back();
    return summary;
}

constexpr std::uint64_t kStampRing = 64; // as the simulator stand-in writes them

// Spins on the simulator's counter at offset 0 for a while. Each write it made since the last
// change gives one delay: the time now minus the time of that write (from the stand-in's ring),
// so writes that a copy took over together count each with its own age.
// pollUs 0 spins (for the zero-copy figure, which is below any sleep); otherwise the reader
// sleeps that long between looks, leaving the CPU to the bridge on a small machine, and the
// figures may be up to that much too high.
std::vector<double> writeToReadDelaysUs(const std::string& name, std::chrono::seconds duration,
                                        int pollUs) {
    const std::string path = "/dev/shm/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return {};
    auto* base = static_cast<const volatile std::uint64_t*>(
        ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    ::close(fd);
    std::vector<double> delays;
    std::uint64_t last = base[0];
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        const std::uint64_t counter = base[0];
        if (counter == last) {
            if (pollUs)
                std::this_thread::sleep_for(std::chrono::microseconds(pollUs));
            continue;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t now = nowAsFileTime();
        if (last != 0 && counter > last && counter - last < kStampRing) {
            for (std::uint64_t write = last + 1; write <= counter; ++write) {
                const std::uint64_t stamp = base[1 + write % kStampRing];
                if (now >= stamp)
                    delays.push_back(double(now - stamp) / 10.0);
            }
        }
        last = counter;
    }
    ::munmap(const_cast<std::uint64_t*>(base), 4096);
    return delays;
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto afterName = text.rfind(')');
    std::istringstream fields(text.substr(afterName + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double threadCpuSeconds() {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

struct CpuShare {
    double bridge = 0;
    double nativeLoop = 0;
};

// Share of one core the process used over the duration, in percent; beside it, under the same
// load, a native Linux loop that does what the bridge does each period (sleep, copy 64 KiB), as
// the floor this machine sets.
CpuShare cpuPercent(pid_t pid, std::chrono::seconds duration, int periodMs) {
    const double before = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    double nativeUsed = 0;
    std::thread native([&] {
        static std::array<char, 65536> from{}, to{};
        const double nativeStart = threadCpuSeconds();
        while (std::chrono::steady_clock::now() - start < duration) {
            std::memcpy(to.data(), from.data(), to.size());
            asm volatile("" : : "r"(to.data()) : "memory"); // the copy must happen
            std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
        }
        nativeUsed = threadCpuSeconds() - nativeStart;
    });
    native.join();
    const double used = cpuSeconds(pid) - before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {100.0 * used / wall, 100.0 * nativeUsed / wall};
}

// Stops the run (the session still ends cleanly) when a step did not happen.
void need(bool happened, const std::string& what, const WineProcess& process) {
    if (!happened)
        throw std::runtime_error(what + " did not happen; output:\n" + process.output());
}

void print(const char* what, const Summary& s, const char* unit) {
    std::printf("%-58s median %9.1f %s  p99 %9.1f %s  max %9.1f %s  (%zu samples)\n", what,
                s.median, unit, s.p99, unit, s.max, unit, s.count);
}

std::unique_ptr<WineProcess> simulator(const WineSession& session, const std::string& name) {
    auto process =
        session.start(ZAVRIX_SIM_STANDIN_EXE, {name, "65536", "--stamp", "0", "--interval", "1"});
    need(process->waitFor("written"), "simulator start", *process);
    return process;
}

} // namespace

void run(const WineSession& session) {
    std::printf("zavrix-bridge under %s, 64 KiB areas, simulator writing every ~1 ms\n\n",
                ZAVRIX_WINE);

    {
        const auto name = areaName("zerocopy");
        auto bridge = session.start(ZAVRIX_BRIDGE_EXE, {"--area", name});
        need(bridge->waitFor("ready"), "bridge start", *bridge);
        auto sim = simulator(session, name);
        print("zero-copy: write seen by a Linux reader (spinning)",
              summarise(writeToReadDelaysUs(name, 5s, 0)), "us");
        std::printf("%-58s %.2f %% of a core\n", "zero-copy: bridge CPU",
                    cpuPercent(bridge->pid(), 10s, 50).bridge);
        sim->interrupt();
        bridge->interrupt();
    }

    for (const int period : {2, 1, 10}) {
        const auto name = areaName(("copy" + std::to_string(period)).c_str());
        auto sim = simulator(session, name);
        auto bridge =
            session.start(ZAVRIX_BRIDGE_EXE, {"--area", name, "--period", std::to_string(period)});
        need(bridge->waitFor("copying"), "copy mode", *bridge);
        const std::string label = "copy mode, --period " + std::to_string(period) + ": ";
        print((label + "write seen (reader polls every 100 us)").c_str(),
              summarise(writeToReadDelaysUs(name, 5s, 100)), "us");
        const auto cpu = cpuPercent(bridge->pid(), 20s, period);
        std::printf("%-58s %.2f %% of a core (native loop alike: %.2f %%)\n",
                    (label + "bridge CPU").c_str(), cpu.bridge, cpu.nativeLoop);
        sim->interrupt();
        need(bridge->waitFor("recreated"), "recreation", *bridge);
        bridge->interrupt();
    }

    {
        const auto name = areaName("departure");
        std::vector<double> noticed;
        for (int round = 0; round < 10; ++round) {
            auto sim = simulator(session, name);
            auto bridge = session.start(ZAVRIX_BRIDGE_EXE, {"--area", name});
            need(bridge->waitFor("copying"), "copy mode", *bridge);
            std::this_thread::sleep_for(100ms);
            const auto left = std::chrono::steady_clock::now();
            sim->kill();
            while (bridge->count("recreated") == 0 && std::chrono::steady_clock::now() - left < 5s)
                std::this_thread::sleep_for(1ms);
            noticed.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - left)
                    .count());
            bridge->interrupt();
        }
        print("simulator killed -> area recreated", summarise(noticed), "ms");
    }
}

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    WineSession session(ZAVRIX_WINE, ZAVRIX_WINESERVER);
    try {
        run(session);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_bridge: %s\n", error.what());
        return 1;
    }
    return 0;
}

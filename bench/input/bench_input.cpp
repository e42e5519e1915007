// How soon a key command reaches the simulator's window, and what typing costs the bridge: the
// server's BridgeLink in this process, zavrix-bridge.exe --input and falcon-standin.exe under
// Wine on an Xvfb display of their own. Not a test: run it on a quiet machine.
//
//   bench_input [PRESSES]      (default 200, at 20 a second)
//
// The delay is from the moment the command is handed to the link until the stand-in's window
// message for the key down, both on the clock Wine's QueryPerformanceCounter reads
// (CLOCK_MONOTONIC_RAW).

#include "input/bridgelink.h"
#include "tests/winesession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <QTcpServer>
#include <time.h>
#include <unistd.h>

using namespace zavrix;
using namespace zavrix::bridge::test;

namespace {

double rawMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

void runEventsFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

bool runEventsUntil(const std::function<bool()>& condition, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// The times of the stand-in's key-down window messages.
std::vector<double> downTimes(const WineProcess& standIn) {
    std::vector<double> times;
    std::istringstream lines(standIn.output());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string source, direction;
        unsigned code = 0;
        double at = 0;
        if (words >> source >> direction >> std::hex >> code >> std::dec >> at && source == "wm" &&
            direction == "down")
            times.push_back(at);
    }
    return times;
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int presses = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    const int display = 700 + ::getpid() % 200;
    WineProcess xvfb({ZAVRIX_XVFB, ":" + std::to_string(display), "-nolisten", "tcp"},
                     "/tmp/zavrix-bench-input-xvfb.log");
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    if (!runEventsUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }, 20000)) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    ::setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    WineSession session(ZAVRIX_WINE, ZAVRIX_WINESERVER);
    const char* key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    ::setenv("ZAVRIX_MIRROR_KEY", key, 1);

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    BridgeLink link(BridgeLinkConfig{{"127.0.0.1", port}, {*mirror::parseKey(key), false, "bench"}},
                    {});
    std::size_t results = 0;
    link.onResult([&](const mirror::InputResult&) { ++results; });
    if (!link.start()) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    auto standIn = session.start(ZAVRIX_FALCON_STANDIN_EXE, {});
    if (!runEventsUntil(
            [&] { return standIn->output().find("ready: window in front") != std::string::npos; },
            60000)) {
        std::fprintf(stderr, "the stand-in is not in front: %s\n", standIn->output().c_str());
        return 1;
    }
    auto bridge =
        session.start(ZAVRIX_BRIDGE_EXE, {"--input", "127.0.0.1:" + std::to_string(port)});
    if (!runEventsUntil([&] { return link.connected(); }, 60000)) {
        std::fprintf(stderr, "the bridge did not connect: %s\n", bridge->output().c_str());
        return 1;
    }
    runEventsFor(1000);

    std::vector<double> sent;
    const double cpuBefore = cpuSeconds(bridge->pid());
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < presses; ++i) {
        // 20 a second, on a fixed beat.
        runEventsUntil([&] { return wall.elapsed() >= i * 50; }, 100000);
        sent.push_back(rawMs());
        link.send({static_cast<std::uint32_t>(i),
                   mirror::KeyAction::Press,
                   20,
                   {{static_cast<std::uint8_t>(0x02 + i % 10), 0}}});
    }
    runEventsUntil([&] { return results >= static_cast<std::size_t>(presses); }, 30000);
    const double seconds = wall.elapsed() / 1000.0;
    const double cpu = cpuSeconds(bridge->pid()) - cpuBefore;
    const auto downs = downTimes(*standIn);
    if (downs.size() != sent.size()) {
        std::fprintf(stderr, "%zu key downs for %zu commands\n", downs.size(), sent.size());
        return 1;
    }
    std::vector<double> delays;
    for (std::size_t i = 0; i < sent.size(); ++i)
        delays.push_back(downs[i] - sent[i]);
    std::printf("command to key down at the window: median %.2f ms, p99 %.2f ms (%d presses)\n",
                percentile(delays, 0.5), percentile(delays, 0.99), presses);
    std::printf("CPU of the bridge at 20 presses a second: %.1f %% of a core\n",
                100.0 * cpu / seconds);
    bridge->interrupt();
    standIn->interrupt();
    xvfb.interrupt();
    return 0;
}

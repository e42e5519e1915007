// How soon a board's contact reaches the simulator as a key, every part real: SwitchPanel in the
// emulated Uno (avrboard), zavrix-server with --panel serial:PTY, --keys and --input-listen, and
// zavrix-bridge.exe --input typing into falcon-standin.exe under Wine on an Xvfb display of its
// own. Not a test: run it on a quiet machine (ctest -R panels.sketch first, for the sketch).
//
//   bench_panel_keys [ROUNDS]      (default 200)
//
// Each round closes the button's contact (pin 8 to ground) and waits for the stand-in's window
// message for the key down, then opens it and waits for the key up, 20 to 50 ms apart.
//
// The two ends on one clock: the contact changes in emulated time, the key arrives in Wine's.
// avrboard runs the chip in step with the wall clock (it sleeps whenever emulated time is ahead)
// and reads its standard input once every emulated millisecond, applying a line without "+" at
// once; so the pin changes within a millisecond after the line is written, unless the emulator
// has fallen behind the wall clock. The bench takes CLOCK_MONOTONIC_RAW just before writing the
// line as the pin change, and the stand-in stamps the key with QueryPerformanceCounter, which
// Wine reads from CLOCK_MONOTONIC_RAW: the delay is the one minus the other. How far the
// emulator fell behind is measured beside it, from its line each emulated second: the wall time
// the line was read less its emulated time, against the smallest such difference of the run.

#include "serverprocess.h"
#include "support/freeport.h"
#include "support/waituntil.h"
#include "tests/emulateduno.h"
#include "tests/standinkeys.h"
#include "tests/winesession.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <time.h>
#include <unistd.h>

using namespace zavrix;
using namespace zavrix::bridge::test;
using zavrix::test::waitUntil;

namespace {

const char* const kLinkKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// SimICPTILS, the button's action, on the T key.
constexpr unsigned kKey = 0x14;

double rawMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void report(const char* what, const std::vector<double>& delays) {
    std::printf("%s: median %.2f ms, p99 %.2f ms, min %.2f ms, max %.2f ms (%zu)\n", what,
                percentile(delays, 0.5), percentile(delays, 0.99), percentile(delays, 0.0),
                percentile(delays, 1.0), delays.size());
}

// The stand-in's time of the key's next change after `count` of them.
std::optional<double> nextChange(const WineProcess& standIn, std::size_t count, bool down) {
    const auto keys = seen(standIn, "wm");
    if (keys.size() <= count)
        return std::nullopt;
    const Seen& key = keys[count];
    if (key.code != kKey || key.down != down) {
        std::fprintf(stderr, "unexpected key %02x %s\n", key.code, key.down ? "down" : "up");
        std::exit(1);
    }
    return key.atMs;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    const auto display = startXvfbDisplay(ZAVRIX_XVFB);
    if (!display)
        return fail("cannot start Xvfb");
    WineSession session(ZAVRIX_WINE, ZAVRIX_WINESERVER);
    ::setenv("ZAVRIX_MIRROR_KEY", kLinkKey, 1);
    QTemporaryDir folder;
    QFile keys(folder.filePath(QStringLiteral("BMS.key")));
    if (!keys.open(QIODevice::WriteOnly) ||
        keys.write("SimICPTILS -1 0 0X14 0 0 0 1 \"ICP: TILS\"\n") <= 0)
        return fail("cannot write the key file");
    keys.close();

    EmulatedUno board(QStringLiteral(AVRBOARD_PATH), QStringLiteral(SKETCH_DIR "/SwitchPanel.elf"));
    // Wall time less emulated time of each "T alive" line, in ms.
    std::vector<double> offsets;
    board.watch([&](const QString& line) {
        if (line.endsWith(QLatin1String(" alive")))
            offsets.push_back(rawMs() - line.section(QLatin1Char(' '), 0, 0).toDouble());
    });
    if (!waitUntil([&] { return !board.pty().isEmpty(); }, 20000))
        return fail("avrboard gave no pty");
    auto standIn = session.start(ZAVRIX_FALCON_STANDIN_EXE, {});
    if (!waitUntil(
            [&] { return standIn->output().find("ready: window in front") != std::string::npos; },
            60000))
        return fail("the stand-in is not in front: " + standIn->output());
    const std::uint16_t port = zavrix::test::freePort();
    zavrix::test::ServerProcess server(
        folder, "zavrix-bench-panel-keys-" + std::to_string(::getpid()),
        {QStringLiteral("--interval"), QStringLiteral("10"), QStringLiteral("--keys"),
         keys.fileName(), QStringLiteral("--input-listen"),
         QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--panel"),
         QStringLiteral("serial:") + board.pty()});
    if (!server.waitForOutput(QStringLiteral("board \"SwitchPanel\" connected"), 20000))
        return fail("the board did not connect: " + server.output().toStdString());
    auto bridge =
        session.start(ZAVRIX_BRIDGE_EXE, {"--input", "127.0.0.1:" + std::to_string(port)});
    if (!server.waitForOutput(QStringLiteral("input: bridge connected from "), 60000))
        return fail("the bridge did not connect: " + bridge->output());

    std::mt19937 random(1);
    std::vector<double> downs, ups;
    std::size_t changes = 0;
    const auto pause = [&] {
        const double until = rawMs() + 20 + random() % 31;
        waitUntil([&] { return rawMs() >= until; }, 1000);
    };
    const auto change = [&](bool close) -> std::optional<double> {
        const double written = rawMs();
        board.drive({close ? QStringLiteral("close 8 G") : QStringLiteral("open 8 G")});
        std::optional<double> at;
        if (!waitUntil([&] { return (at = nextChange(*standIn, changes, close)).has_value(); },
                       10000))
            return std::nullopt;
        ++changes;
        return *at - written;
    };
    // The first rounds warm the pieces up and are not counted.
    for (int i = 0; i < rounds + 5; ++i) {
        const auto down = change(true);
        pause();
        const auto up = down ? change(false) : std::nullopt;
        if (!down || !up)
            return fail("a key did not arrive:\n" + server.output().toStdString() +
                        standIn->output());
        if (i >= 5) {
            downs.push_back(*down);
            ups.push_back(*up);
        }
        pause();
    }
    report("contact closed to key down at the window (5 ms debounce)", downs);
    report("contact opened to key up at the window", ups);
    if (!offsets.empty()) {
        const double least = *std::min_element(offsets.begin(), offsets.end());
        std::vector<double> behind;
        for (const double offset : offsets)
            behind.push_back(offset - least);
        report("emulator behind the wall clock, read at each emulated second", behind);
    }
    bridge->interrupt();
    standIn->interrupt();
    display->interrupt();
    return 0;
}

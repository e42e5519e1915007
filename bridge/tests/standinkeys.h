#pragma once

// What the falcon stand-in printed about the keys it got, the Xvfb display its window needs and
// the programs a case starts in the prefix: shared by the tests that type into it under Wine,
// from the server's link end or through the real server's sources.

#include "support/waituntil.h"
#include "tests/winesession.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace zavrix::bridge::test {

// The run's one prefix, which main() makes for every case of the program.
inline WineSession* g_session = nullptr;

// A test process that dies hard (the suite's time-out, a crash) must take along what it started.
// Run as `test_input_wine kStartAndWaitToBeKilled FOLDER`, the program starts a program as the
// cases do and a private bus, prints "program PID" and "bus ADDRESS", and waits to be killed.
inline constexpr const char* kStartAndWaitToBeKilled = "--start-and-wait-to-be-killed";
int startAndWaitToBeKilled(const char* folder);

// Waiting for Wine under the suite's load: a program's first window can take seconds.
inline constexpr int kWinePatienceMs = 30000;

// The programs one case started, held until it ends.
using CasePrograms = std::vector<std::unique_ptr<WineProcess>>;

// Starts program in the run's prefix for the case that holds programs.
inline WineProcess& startIn(CasePrograms& programs, const std::string& program,
                            const std::vector<std::string>& args) {
    programs.push_back(g_session->start(program, args));
    return *programs.back();
}

// At the end of a case, the last started first: the bridge stops typing before the stand-in
// it types into goes.
inline void interruptLastFirst(CasePrograms& programs) {
    for (auto it = programs.rbegin(); it != programs.rend(); ++it)
        (*it)->interrupt();
}

// One key as the stand-in printed it.
struct Seen {
    std::string source; // "wm" or "di"
    bool down = false;
    unsigned code = 0;
    double atMs = 0;         // when the stand-in got it
    unsigned long stamp = 0; // when it was typed, by the system's millisecond tick
};

inline std::vector<Seen> seen(const WineProcess& standIn, const std::string& source) {
    std::vector<Seen> keys;
    std::istringstream lines(standIn.output());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Seen key;
        std::string direction;
        if (!(words >> key.source >> direction >> std::hex >> key.code >> std::dec >> key.atMs >>
              key.stamp) ||
            key.source != source)
            continue;
        key.down = direction == "down";
        keys.push_back(key);
    }
    return keys;
}

using Strokes = std::vector<std::pair<bool, unsigned>>;

// The (down, code) pairs of a sequence, to compare with what was meant.
inline Strokes strokes(const std::vector<Seen>& keys) {
    Strokes pairs;
    for (const auto& key : keys)
        pairs.push_back({key.down, key.code});
    return pairs;
}

// Waits for a line of a Windows program while the event loop runs: a wait that blocked it would
// starve a server end living in the test's own process.
inline bool says(const WineProcess& process, const std::string& text) {
    return zavrix::test::waitUntil([&] { return process.output().find(text) != std::string::npos; },
                                   kWinePatienceMs);
}

// An X display of the run's own for Wine's windows and keyboard, set as DISPLAY. Null when no
// Xvfb could be started.
inline std::unique_ptr<WineProcess> startXvfbDisplay(const std::string& xvfb) {
    const auto logs = std::filesystem::temp_directory_path();
    for (int number = 90 + ::getpid() % 800, tries = 0; tries < 20; ++number, ++tries) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (::access(socket.c_str(), F_OK) == 0)
            continue;
        auto display = std::make_unique<WineProcess>(
            std::vector<std::string>{xvfb, ":" + std::to_string(number), "-nolisten", "tcp",
                                     "-screen", "0", "640x480x24"},
            logs / ("zavrix-input-xvfb-" + std::to_string(::getpid()) + ".log"));
        if (zavrix::test::waitUntil(
                [&] { return ::access(socket.c_str(), F_OK) == 0 || !display->running(); },
                30000) &&
            display->running()) {
            ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
            return display;
        }
    }
    return nullptr;
}

// Runs every case of the program on an Xvfb display of its own, with one Wine prefix in
// g_session: the exit status for ctest, 77 (skipped) when there is no Xvfb.
inline int runAllTestsUnderWine(const std::string& xvfb, const std::string& wine,
                                const std::string& wineserver) {
    if (xvfb.empty() || ::access(xvfb.c_str(), X_OK) != 0) {
        std::puts("Xvfb not found (Debian package xvfb): skipped");
        return 77;
    }
    const auto display = startXvfbDisplay(xvfb);
    if (!display) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    int result = 1;
    try {
        WineSession session(wine, wineserver);
        g_session = &session;
        result = RUN_ALL_TESTS();
        g_session = nullptr;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot set up Wine: %s\n", error.what());
    }
    display->interrupt();
    return result;
}

} // namespace zavrix::bridge::test

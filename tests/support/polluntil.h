#pragma once

// Waiting for a condition in a test without a Qt event loop (processes, files, shared memory),
// never for a fixed time: the suite runs many tests at once on a loaded machine.

#include <chrono>
#include <functional>
#include <thread>

namespace zavrix::test {

// Asks condition() every few milliseconds until it holds; false when it still does not after
// patience. The condition is asked first, so one that already holds returns at once.
inline bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

} // namespace zavrix::test

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zavrix {

// Nanoseconds on a monotonic clock, passed in so that tests can drive time themselves. Only
// differences between two readings mean anything.
using MonotonicClock = std::function<std::int64_t()>;

// The running server's MonotonicClock: std::chrono::steady_clock, in nanoseconds.
inline std::int64_t monotonicNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace zavrix

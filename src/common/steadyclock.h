#pragma once

#include <chrono>
#include <functional>

namespace zavrix {

// A monotonic clock passed in, so tests can drive time themselves.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

} // namespace zavrix

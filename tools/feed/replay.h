#pragma once

#include "feedoptions.h"

#include <chrono>
#include <functional>
#include <string>

namespace zavrix {

// Plays a recording into the area: each recorded record is written at its recorded time from
// the start of the replay (scaled by the speed), the area sized for the recorded model.
class Replay {
public:
    using Clock = std::chrono::steady_clock;
    // Waits until the time or a stop; true when stopped.
    using WaitUntil = std::function<bool(Clock::time_point)>;
    using Say = std::function<void(const std::string&)>;

    Replay(const FeedOptions& options, WaitUntil waitUntil, Say say);
    // The feed's exit status: 0 played to the end or stopped, 1 the file or the area failed
    // or damage was found.
    int run();

private:
    const FeedOptions& m_options;
    WaitUntil m_waitUntil;
    Say m_say;
};

} // namespace zavrix

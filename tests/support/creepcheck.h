#pragma once

// The judge of the settle tests of every pushing channel: a value crept in steps, each written
// only once a tick had read the one before, and a client with a deadband got some of them.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zavrix::test {

// `written` holds the steps in order and `readAt` the tick that read each. A value the client
// got is fair when it moved more than `band` from the one it got before, or when the tick after
// the one that read it still saw it (it had settled). Returns what was unfair, if anything.
// `got` leaves out the first value, sent whatever its band.
template <typename Tick>
std::optional<std::string> sentWithinTheBand(const std::vector<float>& written,
                                             const std::vector<Tick>& readAt,
                                             const std::vector<float>& got, float band) {
    const auto same = [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    };
    float previous = written.front();
    for (const float value : got) {
        const auto at = std::find_if(written.begin(), written.end(),
                                     [&](float step) { return same(step, value); });
        std::ostringstream why;
        why.precision(9);
        if (at == written.end()) {
            why << value << " was never written";
            return why.str();
        }
        const auto step = static_cast<std::size_t>(at - written.begin());
        const bool pastTheBand = std::fabs(value - previous) > band;
        const bool readStill = step + 1 == written.size() || readAt[step + 1] > readAt[step] + 1;
        if (!pastTheBand && !readStill) {
            why << "step " << step << " (" << value << " after " << previous
                << ") went out within the deadband, but the next tick moved it on";
            return why.str();
        }
        previous = value;
    }
    return std::nullopt;
}

} // namespace zavrix::test

#pragma once

// Qt-free, so that the server, zavrix-mirror and zavrix-bridge.exe read numbers by one rule.

#include "common/result.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace zavrix {

// A whole decimal number from min to max: the digits 0 to 9 and nothing else (no sign, no
// space, not empty; leading zeros are allowed). A number too long to hold is out of range too.
// The reason says the range; callers that word their own say it their way.
inline Result<std::uint64_t> readWholeNumber(std::string_view text, std::uint64_t min,
                                             std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || value < min || value > max)
        return Result<std::uint64_t>::failure("must be a whole number from " + std::to_string(min) +
                                              " to " + std::to_string(max));
    return value;
}

} // namespace zavrix

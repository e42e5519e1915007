#pragma once

#include "formats/framefields.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace zavrix {

// Splits received bytes into the 85 values of a frame. Clients need this because a frame has no
// length field: the four texts are always 130 bytes and may hold any byte, CR included, while
// every other value runs to the next CR.
struct ParsedFrame {
    enum class Status { Complete, Incomplete, Malformed };
    Status status = Status::Incomplete;
    std::size_t size = 0; // bytes of the whole frame when Complete
    std::array<std::string_view, FrameFields::kElementCount> values{};
};

ParsedFrame parseFrame(std::string_view bytes);

} // namespace zavrix

#pragma once

#include "formats/numbertext.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zavrix {

// The 85 elements of one data frame and the frame they join into, held in one fixed buffer:
// building a frame never allocates. Element i is a carriage return followed by the text of
// value i; the frame is elements 0 to 84 in order followed by one more carriage return.
class FrameFields {
public:
    static constexpr int kElementCount = 85;
    static constexpr std::size_t kMaxListEntries = 40;
    // The longest frame: every element's CR, six lists of 40 singles with their "/", four texts
    // of 130 bytes and 75 other values of at most kMaxSingleChars, and the final CR.
    static constexpr std::size_t kMaxFrameBytes =
        kElementCount + 6 * (kMaxListEntries * kMaxSingleChars + kMaxListEntries - 1) + 4 * 130 +
        75 * kMaxSingleChars + 1;

    std::string_view frame() const { return {m_bytes.data(), m_size}; }
    // CR and the value text.
    std::string_view element(int index) const {
        const std::size_t start = m_starts[static_cast<std::size_t>(index)];
        const std::size_t end = m_starts[static_cast<std::size_t>(index) + 1];
        return {m_bytes.data() + start, end - start};
    }
    // The value text alone.
    std::string_view value(int index) const { return element(index).substr(1); }

    // For the encoder: the buffer is written from begin(); the start of every element is
    // recorded and finish() records the end of the frame.
    char* begin() { return m_bytes.data(); }
    void markElement(int index, const char* at) { m_starts[index] = offsetOf(at); }
    void finish(const char* end) { m_size = offsetOf(end); }

private:
    std::uint16_t offsetOf(const char* at) const {
        return static_cast<std::uint16_t>(at - m_bytes.data());
    }

    // Writers of numbers need some room behind the last text.
    std::array<char, kMaxFrameBytes + kNumberWriteRoom> m_bytes;
    std::array<std::uint16_t, kElementCount + 1> m_starts{}; // [85]: the final CR
    std::size_t m_size = 0;
};

} // namespace zavrix

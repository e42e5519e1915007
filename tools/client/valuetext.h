#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zavrix {

// A record text as a C string literal: every byte visible, NULs and line ends included
// ("\0", "\r", "\n", "\t", "\"", "\\", "\xNN").
std::string quotedText(std::string_view bytes);

// A value as the panel link carries it (field id, part, its bytes), in the words the other
// channels use: singles and longs in the exact number text, texts quoted, a whole array as its
// slots joined by "/", no bytes as "absent". Bytes of an unexpected length are shown in hex.
std::string panelValueText(std::uint8_t field, std::uint8_t part,
                           std::span<const std::uint8_t> bytes);

// "A5 01 0E ..."
std::string hexBytes(std::span<const std::uint8_t> bytes);

} // namespace zavrix

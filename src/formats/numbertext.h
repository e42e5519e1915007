#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zavrix {

// Decimal text of the record's numbers as they go on the wire. Locale-independent: the decimal
// separator is always ".", whatever the process or Qt locale says.
//
// A single becomes the shortest text that reads back to the very same 32 bits: the same digits
// std::to_chars gives (fixed or exponent form, whichever is shorter, "-0" for negative zero).
// The values decimal text cannot express are written so that no bit is lost:
//   +infinity   "Infinity"
//   -infinity   "-Infinity"
//   any NaN     "NaN(0x" + the 8 lower-case hex digits of the whole 32-bit pattern + ")",
//               e.g. "NaN(0x7fc00000)"; sign, quiet bit and payload are all in the hex.
// C's strtof/strtod read all of these (a NaN as a NaN); parseSingle() restores every bit.

inline constexpr std::size_t kMaxSingleChars = 16; // longest: "NaN(0xffffffff)", "-1.1754942e-38"
inline constexpr std::size_t kMaxLongChars = 11;   // "-2147483648"
// Room the writers need at out. They move digits with fixed-size copies and may leave bytes
// behind the text they return, inside this room; the next text simply overwrites them.
inline constexpr std::size_t kNumberWriteRoom = 24;

// Write the text at out (kNumberWriteRoom bytes of room) and return the end of the text.
char* writeSingle(char* out, float value) noexcept;
char* writeLong(char* out, std::int32_t value) noexcept;

// The inverse, for clients and tests: the whole text must be one number in the forms above.
std::optional<float> parseSingle(std::string_view text) noexcept;
std::optional<std::int32_t> parseLong(std::string_view text) noexcept;

} // namespace zavrix

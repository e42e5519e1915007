#pragma once

#include <cstdint>

namespace zavrix {

// A single-precision value kept as its 32 bits, so that no floating-point operation can touch it
// (loading a signalling NaN into an FPU register or converting it would quiet it).
struct SingleBits {
    std::uint32_t bits = 0;
    friend bool operator==(SingleBits, SingleBits) = default;
};

// D-Bus has no single-precision type, so singles travel as doubles. These two functions convert
// at the bit level instead of through float <-> double, which quiets signalling NaNs.

// Exact for every 32-bit pattern: sign kept, exponent rebiased, mantissa shifted left by 29.
// Infinities and NaNs keep their payload in the top 23 mantissa bits with the quiet bit as it
// was; subnormal singles become normal doubles of exactly the same value.
std::uint64_t widenSingle(std::uint32_t single);

// The exact inverse of widenSingle for every double it can produce. Any other double a client
// sends is rounded to the nearest single (ties to even; too large becomes infinity, too small
// zero, both with the sign kept). A NaN whose payload does not fit keeps its quiet bit and the
// top 22 payload bits; if those are all zero the result is made quiet so it stays a NaN.
std::uint32_t narrowToSingle(std::uint64_t dbl);

} // namespace zavrix

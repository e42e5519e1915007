#include "automation/singlebits.h"

#include <bit>

namespace zavrix {
namespace {

constexpr std::uint32_t kSingleSign = 0x8000'0000u;
constexpr std::uint32_t kSingleExponentMask = 0xffu;
constexpr std::uint32_t kSingleMantissaMask = 0x007f'ffffu;
constexpr int kSingleBias = 127;
constexpr int kDoubleBias = 1023;
constexpr std::uint64_t kDoubleExponentMask = 0x7ffu;
constexpr std::uint64_t kDoubleMantissaMask = 0x000f'ffff'ffff'ffffull;
constexpr std::uint64_t kDoubleHiddenBit = 1ull << 52;
constexpr int kMantissaShift = 52 - 23; // 29

// Rounds value >> shift to nearest, ties to even. shift is 1..63.
std::uint64_t shiftRightRounded(std::uint64_t value, int shift) {
    const std::uint64_t kept = value >> shift;
    const std::uint64_t rest = value & ((1ull << shift) - 1);
    const std::uint64_t half = 1ull << (shift - 1);
    if (rest > half || (rest == half && (kept & 1u)))
        return kept + 1;
    return kept;
}

} // namespace

std::uint64_t widenSingle(std::uint32_t single) {
    const std::uint64_t sign = static_cast<std::uint64_t>(single & kSingleSign) << 32;
    const std::uint32_t exponent = (single >> 23) & kSingleExponentMask;
    const std::uint64_t mantissa = single & kSingleMantissaMask;

    if (exponent == kSingleExponentMask) // infinity or NaN: payload and quiet bit stay on top
        return sign | (kDoubleExponentMask << 52) | (mantissa << kMantissaShift);
    if (exponent == 0) {
        if (mantissa == 0)
            return sign;
        // Subnormal: mantissa * 2^-149. Its highest set bit p gives 1.f * 2^(p - 149).
        const int highest = 63 - std::countl_zero(mantissa);
        const std::uint64_t doubleExponent =
            static_cast<std::uint64_t>(highest - 149 + kDoubleBias);
        const std::uint64_t fraction = (mantissa << (52 - highest)) & kDoubleMantissaMask;
        return sign | (doubleExponent << 52) | fraction;
    }
    const std::uint64_t doubleExponent =
        static_cast<std::uint64_t>(static_cast<int>(exponent) - kSingleBias + kDoubleBias);
    return sign | (doubleExponent << 52) | (mantissa << kMantissaShift);
}

std::uint32_t narrowToSingle(std::uint64_t dbl) {
    const std::uint32_t sign = static_cast<std::uint32_t>(dbl >> 32) & kSingleSign;
    const int exponent = static_cast<int>((dbl >> 52) & kDoubleExponentMask);
    const std::uint64_t mantissa = dbl & kDoubleMantissaMask;
    constexpr std::uint32_t kInfinity = kSingleExponentMask << 23;

    if (exponent == static_cast<int>(kDoubleExponentMask)) {
        if (mantissa == 0)
            return sign | kInfinity;
        auto payload = static_cast<std::uint32_t>(mantissa >> kMantissaShift);
        if (payload == 0)
            payload = 1u << 22; // the payload lived only in the low bits: keep it a NaN
        return sign | kInfinity | payload;
    }
    if (exponent == 0) // zero, or a double subnormal: far below half the smallest single
        return sign;

    const std::uint64_t significand = kDoubleHiddenBit | mantissa; // value = s * 2^(e - 52)
    int unbiased = exponent - kDoubleBias;
    if (unbiased > kSingleBias)
        return sign | kInfinity;

    if (unbiased >= 1 - kSingleBias) {
        std::uint64_t rounded = shiftRightRounded(significand, kMantissaShift); // 24 bits
        if (rounded == (1ull << 24)) { // rounding carried into a new leading bit
            rounded >>= 1;
            ++unbiased;
            if (unbiased > kSingleBias)
                return sign | kInfinity;
        }
        const auto singleExponent = static_cast<std::uint32_t>(unbiased + kSingleBias);
        return sign | (singleExponent << 23) |
               (static_cast<std::uint32_t>(rounded) & kSingleMantissaMask);
    }

    // Below the normal range: count units of 2^-149, the smallest subnormal single.
    // s * 2^(e - 52) / 2^-149 = s * 2^(e + 97)
    const int shift = -(unbiased + 97);
    if (shift > 63)
        return sign;
    // A result of 2^23 units lands exactly on the smallest normal single, which is what the bit
    // pattern 2^23 means, so no special case is needed.
    return sign | static_cast<std::uint32_t>(shiftRightRounded(significand, shift));
}

} // namespace zavrix

/*
 * Checks the conversion of raw 32-bit single patterns to 64-bit double patterns and back, working
 * on integers so that NaN payloads and signs are compared bit by bit. A table of fixed patterns
 * pins exact results in both directions, and expectFaithful checks properties over random patterns
 * and over each exponent. The last two tests cover narrowing of doubles that never were singles,
 * where rounding, overflow and lost payload bits come into play.
 */
#include "automation/singlebits.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace zavrix {
namespace {

struct SinglePattern {
    const char* what;
    std::uint32_t single;
    // For 0.1f the exponent field 0x7b (123) is rebiased to 123 - 127 + 1023 = 1019 (0x3fb), and
    // the mantissa 0x4ccccd moves up 29 bits to 0x99999a0000000. Subnormals are normalised
    // instead: 3 * 2^-149 is 1.5 * 2^-148, so its exponent is 1023 - 148 = 875 (0x36b).
    std::uint64_t expectedDouble;
};

// Expected doubles worked out by hand from the IEEE 754 layouts.
const SinglePattern kPatterns[] = {
    {"+0", 0x00000000u, 0x0000000000000000ull},
    {"-0", 0x80000000u, 0x8000000000000000ull},
    {"smallest subnormal 2^-149", 0x00000001u, 0x36a0000000000000ull},
    {"-smallest subnormal", 0x80000001u, 0xb6a0000000000000ull},
    {"subnormal 3 * 2^-149", 0x00000003u, 0x36b8000000000000ull},
    {"largest subnormal", 0x007fffffu, 0x380fffffc0000000ull},
    {"smallest normal 2^-126", 0x00800000u, 0x3810000000000000ull},
    {"1.0", 0x3f800000u, 0x3ff0000000000000ull},
    {"-2.5", 0xc0200000u, 0xc004000000000000ull},
    {"0.1f", 0x3dcccccdu, 0x3fb99999a0000000ull},
    {"largest finite", 0x7f7fffffu, 0x47efffffe0000000ull},
    {"+infinity", 0x7f800000u, 0x7ff0000000000000ull},
    {"-infinity", 0xff800000u, 0xfff0000000000000ull},
    {"default quiet NaN", 0x7fc00000u, 0x7ff8000000000000ull},
    {"quiet NaN with payload", 0x7fc12345u, 0x7ff82468a0000000ull},
    {"negative quiet NaN", 0xffc00001u, 0xfff8000020000000ull},
    {"signalling NaN, payload 1", 0x7f800001u, 0x7ff0000020000000ull},
    {"signalling NaN, full payload", 0x7fbfffffu, 0x7ff7ffffe0000000ull},
    {"negative signalling NaN", 0xff800abcu, 0xfff0015780000000ull},
};

void PrintTo(const SinglePattern& p, std::ostream* os) {
    *os << p.what;
}

class SinglePatternTest : public ::testing::TestWithParam<SinglePattern> {};

TEST_P(SinglePatternTest, WidensExactlyAndNarrowsBack) {
    const SinglePattern& p = GetParam();
    EXPECT_EQ(widenSingle(p.single), p.expectedDouble) << std::hex << widenSingle(p.single);
    EXPECT_EQ(narrowToSingle(p.expectedDouble), p.single);
}

INSTANTIATE_TEST_SUITE_P(Patterns, SinglePatternTest, ::testing::ValuesIn(kPatterns));

// The widened double has the single's value, and its NaN-ness and quiet bit, for any pattern.
void expectFaithful(std::uint32_t single) {
    const std::uint64_t wide = widenSingle(single);
    ASSERT_EQ(narrowToSingle(wide), single) << std::hex << single;
    // bit_cast keeps the pattern as it is, whereas a float-to-double conversion may turn a
    // signalling NaN into a quiet one.
    const float f = std::bit_cast<float>(single);
    const double d = std::bit_cast<double>(wide);
    if (std::isnan(f)) {
        ASSERT_TRUE(std::isnan(d));
        // The quiet bit is the top mantissa bit: bit 22 in a single and, 29 places higher, bit 51
        // in a double.
        const bool singleQuiet = (single & 0x00400000u) != 0;
        const bool doubleQuiet = (wide & 0x0008000000000000ull) != 0;
        ASSERT_EQ(singleQuiet, doubleQuiet) << std::hex << single;
    } else {
        // Comparing values (not converting NaNs) is exact for every non-NaN single.
        ASSERT_EQ(d, static_cast<double>(f)) << std::hex << single;
        // -0 and +0 compare equal, so the sign needs a check of its own.
        ASSERT_EQ(std::signbit(d), std::signbit(f));
    }
}

TEST(SingleBits, RandomPatternsSurviveWidenAndNarrow) {
    // The fixed seed gives the same patterns on every run, so a failure can be repeated.
    std::mt19937 random(20240601u);
    for (int i = 0; i < 2'000'000; ++i)
        expectFaithful(static_cast<std::uint32_t>(random()));
}

TEST(SingleBits, EveryExponentWithEdgeMantissas) {
    for (std::uint32_t sign : {0u, 0x80000000u}) {
        // Exponent 0 gives the zeros and subnormals, 0xff the infinities and NaNs. With 0xff,
        // mantissa 1 makes the signalling NaN 0x7f800001 and mantissa 0x400000 the quiet NaN
        // 0x7fc00000.
        for (std::uint32_t exponent = 0; exponent <= 0xff; ++exponent) {
            for (std::uint32_t mantissa :
                 {0u, 1u, 2u, 0x3fffffu, 0x400000u, 0x400001u, 0x7ffffeu, 0x7fffffu}) {
                expectFaithful(sign | (exponent << 23) | mantissa);
            }
        }
    }
}

// Doubles a client computed itself are rounded to the nearest single, as a float conversion
// with the default rounding does; only NaNs are handled differently (they keep their bits).
TEST(SingleBits, ArbitraryDoublesRoundToNearestSingle) {
    std::mt19937_64 random(7u);
    // Biased exponents for 2^-160 to 2^140. Singles reach from 2^-149 to just under 2^128, so both
    // underflow to zero and overflow to infinity occur.
    std::uniform_int_distribution<int> exponentNear(1023 - 160, 1023 + 140);
    for (int i = 0; i < 1'000'000; ++i) {
        std::uint64_t bits = random();
        if (i % 2 == 0) { // half of them near the single range, where rounding matters
            // The mask clears the 11 exponent bits and keeps the random sign and mantissa.
            bits = (bits & 0x800fffffffffffffull) |
                   (static_cast<std::uint64_t>(exponentNear(random)) << 52);
        }
        const double d = std::bit_cast<double>(bits);
        if (std::isnan(d))
            continue;
        ASSERT_EQ(narrowToSingle(bits), std::bit_cast<std::uint32_t>(static_cast<float>(d)))
            << std::hex << bits;
    }
}

TEST(SingleBits, NarrowingEdgeCases) {
    // 0x3690000000000000 is 2^-150, exactly halfway between 0 and the smallest single, so it goes
    // to the even pattern 0; one more bit tips it up to 1. A NaN whose payload lies wholly in the
    // dropped 29 bits would otherwise come out with a zero mantissa, the pattern of infinity,
    // hence the expected quiet bit.
    const struct {
        const char* what;
        std::uint64_t dbl;
        std::uint32_t single;
    } cases[] = {
        {"double subnormal becomes zero", 0x0000000000000001ull, 0x00000000u},
        {"negative double subnormal keeps the sign", 0x8000000000000001ull, 0x80000000u},
        {"half the smallest subnormal ties to even zero", 0x36900000'00000000ull, 0x00000000u},
        {"just above half rounds up", 0x36900000'00000001ull, 0x00000001u},
        {"rounds up into the smallest normal", 0x380fffffffffffffull, 0x00800000u},
        {"largest finite plus half an ulp overflows", 0x47effffff0000000ull, 0x7f800000u},
        {"just below that stays finite", 0x47efffffefffffffull, 0x7f7fffffu},
        {"huge becomes infinity", 0x7fefffffffffffffull, 0x7f800000u},
        {"NaN payload only in low bits stays a quiet NaN", 0x7ff0000000000001ull, 0x7fc00000u},
        {"NaN keeps its top payload, low bits dropped", 0xfff0000020000001ull, 0xff800001u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(narrowToSingle(c.dbl), c.single) << c.what;
}

} // namespace
} // namespace zavrix

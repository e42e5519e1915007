/*
 * Pins down the text form of floats and 32-bit integers, and that parsing it gives the same value
 * back. Small helpers write into a stack buffer and return a string. A table of chosen bit
 * patterns fixes exact texts; two sweeps of over a million patterns then compare each finite text
 * with std::to_chars and read it back. Parsed floats are compared as bits, since NaN is unequal to
 * itself and -0 equals 0. Integers and the texts the parsers must refuse come last.
 */
#include "formats/numbertext.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace zavrix {
namespace {

// What writeSingle returns bounds the string, so the buffer needs no terminating zero.
std::string singleText(float value) {
    char buffer[kNumberWriteRoom];
    return std::string(buffer, writeSingle(buffer, value));
}

// Pass a real std::uint32_t here: a plain int converts equally well to float, so the call would be
// ambiguous.
std::string singleText(std::uint32_t bits) {
    return singleText(std::bit_cast<float>(bits));
}

std::string longText(std::int32_t value) {
    char buffer[kNumberWriteRoom];
    return std::string(buffer, writeLong(buffer, value));
}

struct SingleCase {
    std::uint32_t bits;
    const char* text;
    // GoogleTest finds this by argument-dependent lookup and names a failing case by its text
    // instead of dumping raw bytes.
    friend void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.text; }
};

class SingleForms : public testing::TestWithParam<SingleCase> {};

TEST_P(SingleForms, WritesAndReadsBack) {
    const auto [bits, text] = GetParam();
    EXPECT_EQ(singleText(bits), text);
    const auto parsed = parseSingle(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*parsed), bits);
}

// The shorter of plain and exponent notation is expected: 1e+06 (5 characters) beats 1000000 (7),
// while 0.0025 (6) beats 2.5e-03 (7). Floats near 123456792 lie 8 apart, so all nine digits are
// the exact value. A NaN spells out its bits, which keeps its sign and payload.
INSTANTIATE_TEST_SUITE_P(
    NumberText, SingleForms,
    testing::Values(SingleCase{0x00000000, "0"}, SingleCase{0x80000000, "-0"},
                    SingleCase{0x3f800000, "1"}, SingleCase{0x3dcccccd, "0.1"},
                    SingleCase{0x4996b43f, "1234567.9"}, SingleCase{0x4ceb79a3, "123456792"},
                    SingleCase{0x49742400, "1e+06"}, SingleCase{0x38d1b717, "1e-04"},
                    SingleCase{0x3b23d70a, "0.0025"}, SingleCase{0x00800000, "1.1754944e-38"},
                    SingleCase{0x00000001, "1e-45"}, SingleCase{0x807fffff, "-1.1754942e-38"},
                    SingleCase{0x7f7fffff, "3.4028235e+38"}, SingleCase{0x7f800000, "Infinity"},
                    SingleCase{0xff800000, "-Infinity"}, SingleCase{0x7fc00000, "NaN(0x7fc00000)"},
                    SingleCase{0xffc00000, "NaN(0xffc00000)"},
                    SingleCase{0x7f800001, "NaN(0x7f800001)"},
                    SingleCase{0xffffffff, "NaN(0xffffffff)"}));

// Every exponent, both signs, mantissas at a stride that reaches every bit position plus the
// edges: the text reads back to the same 32 bits, is what std::to_chars writes, and C's strtof
// (what most panel software uses) reads the same value from it.
TEST(NumberText, SinglesRoundTripThroughTheirText) {
    std::size_t checked = 0;
    for (std::uint32_t sign = 0; sign < 2; ++sign) {
        for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
            for (std::uint32_t mantissa = 0; mantissa < (1u << 23); mantissa += 4093) {
                // The mirrored mantissa brings in the upper edge: 0 is paired with 0x7fffff, 4093
                // with 0x7ff002.
                for (const std::uint32_t m : {mantissa, (1u << 23) - 1 - mantissa}) {
                    const std::uint32_t bits = sign << 31 | exponent << 23 | m;
                    const float value = std::bit_cast<float>(bits);
                    const std::string text = singleText(value);
                    ASSERT_LE(text.size(), kMaxSingleChars) << text;
                    const auto parsed = parseSingle(text);
                    ASSERT_TRUE(parsed.has_value()) << text;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(*parsed), bits) << text;
                    if (std::isfinite(value)) {
                        char reference[64];
                        const auto end = std::to_chars(reference, reference + 64, value).ptr;
                        ASSERT_EQ(text, std::string(reference, end));
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)),
                                  bits)
                            << text;
                    } else {
                        // What strtof makes of the characters inside NaN(...) is up to the C
                        // library, so only being NaN is compared here, not the bits.
                        ASSERT_EQ(std::isnan(std::strtof(text.c_str(), nullptr)), std::isnan(value))
                            << text;
                    }
                    ++checked;
                }
            }
        }
    }
    // 2 signs, 256 exponents, 2050 strides and 2 mantissas each make 2,099,200 checks.
    EXPECT_GT(checked, 1'000'000u);
}

// The bench checks all 2^32 patterns in minutes; this runs a slice of the same check on every
// test run: every 4099th pattern (a prime stride, so it walks through every exponent and every
// low mantissa bit), plus the patterns where a printer's digit count or exponent form changes:
// the ends of each binade, and the floats on both sides of every power of ten.
TEST(NumberText, StridedSliceOfAllPatternsMatchesTheShortestRoundTrip) {
    std::vector<std::uint32_t> patterns;
    // The counter is 64 bits wide because a 32-bit one would wrap around and never reach 2^32.
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 4099)
        patterns.push_back(static_cast<std::uint32_t>(bits));
    for (std::uint32_t sign = 0; sign < 2; ++sign) {
        for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
            // With exponent 255, mantissa 0 is an infinity and the others are NaNs; with exponent
            // 0 they are zero and subnormals.
            for (const std::uint32_t mantissa :
                 {0u, 1u, 2u, (1u << 22), (1u << 23) - 2, (1u << 23) - 1})
                patterns.push_back(sign << 31 | exponent << 23 | mantissa);
        }
        // Both ends overshoot the float range: 10^-46 rounds to 0, whose upper neighbour is the
        // smallest subnormal, and 10^39 becomes infinity, whose lower neighbour is the largest
        // finite float.
        for (int power = -46; power <= 39; ++power) {
            const float near = std::pow(10.0f, static_cast<float>(power));
            for (const float value :
                 {std::nextafter(near, 0.0f), near, std::nextafter(near, INFINITY)})
                patterns.push_back(std::bit_cast<std::uint32_t>(value) | sign << 31);
        }
    }
    std::size_t differ = 0, lost = 0;
    for (const std::uint32_t bits : patterns) {
        const float value = std::bit_cast<float>(bits);
        const std::string text = singleText(value);
        if (std::isfinite(value)) {
            char reference[64];
            const auto end = std::to_chars(reference, reference + sizeof reference, value).ptr;
            // The increment runs only on a mismatch, so differ counts them all while just the
            // first five are printed; lost works the same way below.
            if (text != std::string(reference, end) && differ++ < 5)
                ADD_FAILURE() << std::hex << bits << ": " << text << ", shortest round trip "
                              << std::string(reference, end);
        }
        const auto parsed = parseSingle(text);
        if ((!parsed || std::bit_cast<std::uint32_t>(*parsed) != bits) && lost++ < 5)
            ADD_FAILURE() << std::hex << bits << ": " << text << " does not read back";
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(lost, 0u);
    // The stride alone gives 1,047,809 patterns.
    EXPECT_GT(patterns.size(), 1'000'000u);
}

TEST(NumberText, Integers) {
    // The edges are the step from eight to nine digits and INT32_MIN, whose magnitude does not fit
    // in an int32_t, so negating it first would overflow.
    const std::pair<std::int32_t, const char*> cases[] = {{0, "0"},
                                                          {7, "7"},
                                                          {-1, "-1"},
                                                          {10, "10"},
                                                          {-10, "-10"},
                                                          {99999999, "99999999"},
                                                          {100000000, "100000000"},
                                                          {INT32_MAX, "2147483647"},
                                                          {INT32_MIN, "-2147483648"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(longText(value), text);
        EXPECT_EQ(parseLong(text), value);
    }
}

TEST(NumberText, ParseRejectsWhatTheWriterNeverWrites) {
    // NaN(0x7f800000) is refused because those are the bits of infinity; the other NaN forms lack
    // the bits, have too few digits, a non-hex digit or no closing bracket.
    for (const char* text : {"", " 1", "1 ", "1,5", "+1", "inf", "nan", "NaN", "NaN(0x7f800000)",
                             "NaN(0x1234)", "NaN(0x7fc0000g)", "NaN(0x7fc00000", "1e", "--1"}) {
        EXPECT_FALSE(parseSingle(text).has_value()) << text;
    }
    // 2147483648 is one above INT32_MAX and must fail, not wrap.
    for (const char* text : {"", "1.0", "2147483648", " 1", "x"})
        EXPECT_FALSE(parseLong(text).has_value()) << text;
}

} // namespace
} // namespace zavrix

#include "formats/numbertext.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace zavrix {
namespace {

std::string singleText(float value) {
    char buffer[kNumberWriteRoom];
    return std::string(buffer, writeSingle(buffer, value));
}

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
                        ASSERT_EQ(std::isnan(std::strtof(text.c_str(), nullptr)), std::isnan(value))
                            << text;
                    }
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 1'000'000u);
}

TEST(NumberText, Integers) {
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
    for (const char* text : {"", " 1", "1 ", "1,5", "+1", "inf", "nan", "NaN", "NaN(0x7f800000)",
                             "NaN(0x1234)", "NaN(0x7fc0000g)", "NaN(0x7fc00000", "1e", "--1"}) {
        EXPECT_FALSE(parseSingle(text).has_value()) << text;
    }
    for (const char* text : {"", "1.0", "2147483648", " 1", "x"})
        EXPECT_FALSE(parseLong(text).has_value()) << text;
}

} // namespace
} // namespace zavrix

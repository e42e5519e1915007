/*
 * Feeds a table of texts through portNumberFromText and compares the port, or std::nullopt, that
 * comes back. Reading stops at the first character that cannot continue the number, so "1e3" gives
 * 1, and a half goes to the even neighbour: "1000.5" gives 1000, "1001.5" gives 1002. Range is not
 * judged here, since "65536" and "-5" are expected back as numbers.
 */
#include "net/portnumber.h"

#include <gtest/gtest.h>

namespace zavrix {
namespace {

struct PortCase {
    const char* text;
    std::optional<qint64> port;
    // GoogleTest finds this by argument-dependent lookup and names a failing case by its text
    // instead of dumping the struct's bytes.
    friend void PrintTo(const PortCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class PortText : public testing::TestWithParam<PortCase> {};

TEST_P(PortText, LeadingNumberRoundedHalfToEven) {
    EXPECT_EQ(portNumberFromText(QString::fromUtf8(GetParam().text)), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    PortNumber, PortText,
    testing::Values(PortCase{"1001", 1001}, PortCase{"  1001", 1001}, PortCase{"\t+80", 80},
                    PortCase{"1001abc", 1001}, PortCase{"1001 2", 1001}, PortCase{"-5", -5},
                    PortCase{"1000.5", 1000}, PortCase{"1001.5", 1002},
                    PortCase{"1001.50001", 1002}, PortCase{"1001.4999", 1001},
                    PortCase{"1001.", 1001}, PortCase{".5", 0}, PortCase{"0.6", 1},
                    PortCase{"-0.5", 0}, PortCase{"-2.5", -2}, PortCase{"65535", 65535},
                    PortCase{"65536", 65536}, PortCase{"1,5", 1}, PortCase{"1e3", 1},
                    PortCase{"99999999999999999999999", qint64{1} << 40},
                    PortCase{"", std::nullopt}, PortCase{"abc", std::nullopt},
                    PortCase{" ", std::nullopt}, PortCase{"+", std::nullopt},
                    PortCase{".", std::nullopt}, PortCase{"- 5", std::nullopt},
                    PortCase{"\xd9\xa1\xd9\xa2", std::nullopt})); // Arabic-Indic digits

} // namespace
} // namespace zavrix

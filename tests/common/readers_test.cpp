// The readers the server, zavrix-mirror and zavrix-bridge.exe share, as tables of cases.

#include "common/hostport.h"
#include "common/listenaddress.h"
#include "common/stablecopy.h"
#include "common/wholenumber.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zavrix {
namespace {

struct HostPortCase {
    const char* text;
    HostRule rule;
    // Host and port as read, or nullopt host when refused (then port is part of the reason).
    std::optional<std::string> host;
    // For an accepted text, nullopt means that no port was given and "" that a colon was followed
    // by nothing: under Connect, "pi.local" gives nullopt and "pi.local:" gives "".
    std::optional<std::string> port;
};

class HostPorts : public ::testing::TestWithParam<HostPortCase> {};

TEST_P(HostPorts, ReadByOneRule) {
    const HostPortCase& c = GetParam();
    // The last argument holds the text to quote in a refusal and an example of the bracketed form;
    // the reason expected for "::1:8080" contains both.
    const Result<HostPort> read = readHostPort(c.text, c.rule, {c.text, "[::1]:8080"});
    // This has to be fatal: the branch for an accepted text dereferences c.host, which is set only
    // when success was expected.
    ASSERT_EQ(read.ok(), c.host.has_value()) << c.text << ": " << read.reason();
    if (read) {
        EXPECT_EQ(read->host, *c.host) << c.text;
        EXPECT_EQ(read->port, c.port) << c.text;
    } else {
        // A part of the reason is enough, so a row can name just the words that matter. A refused
        // row without any would match every reason, as the empty string is found in all texts.
        EXPECT_NE(read.reason().find(c.port.value_or("")), std::string::npos) << read.reason();
    }
}

constexpr auto L = HostRule::Listen;
constexpr auto C = HostRule::Connect;

// A text without a colon means different things under the two rules. Listen reads it as a port, so
// "x" gives an empty host and port "x"; Connect reads it as a host, so "pi.local" gives no port,
// and "5000" is refused for naming no host. Under Listen an empty host is fine in "8080" but
// refused in ":8080", where the colon promises an address.
INSTANTIATE_TEST_SUITE_P(
    Table, HostPorts,
    ::testing::Values(
        HostPortCase{"8080", L, "", "8080"}, HostPortCase{"127.0.0.1:8080", L, "127.0.0.1", "8080"},
        HostPortCase{"[::1]:8080", L, "::1", "8080"},
        HostPortCase{"[fe80::1%eth0]:8080", L, "fe80::1%eth0", "8080"},
        HostPortCase{"[::ffff:192.0.2.7]:1", L, "::ffff:192.0.2.7", "1"},
        HostPortCase{"localhost:8080", L, "localhost", "8080"},
        // The port is the caller's to judge.
        HostPortCase{"127.0.0.1:", L, "127.0.0.1", ""}, HostPortCase{"", L, "", ""},
        HostPortCase{"x", L, "", "x"},
        // A listener takes an address of its own, never a name (the mirror once resolved one).
        HostPortCase{"pi.local:41001", L, std::nullopt, "\"pi.local\" is not an IP address"},
        HostPortCase{":8080", L, std::nullopt, "\"\" is not an IP address"},
        HostPortCase{"256.0.0.1:80", L, std::nullopt, "is not an IP address"},
        HostPortCase{"010.0.0.1:80", L, std::nullopt, "is not an IP address"},
        HostPortCase{"1.2.3:80", L, std::nullopt, "is not an IP address"},
        HostPortCase{"[1::2::3]:80", L, std::nullopt, "is not an IP address"},
        HostPortCase{"[1:2:3:4:5:6:7:8:9]:80", L, std::nullopt, "is not an IP address"},
        HostPortCase{"::1:8080", L, std::nullopt,
                     "write an IPv6 address in brackets, as in [::1]:8080, not \"::1:8080\""},
        HostPortCase{"[::1]", L, std::nullopt, "names no port"},
        HostPortCase{"[::1]x", L, std::nullopt, "is not [ADDRESS]:PORT"},
        // An end that connects takes names, and its port may be left out.
        HostPortCase{"pi.local", C, "pi.local", std::nullopt},
        HostPortCase{"pi.local:5000", C, "pi.local", "5000"},
        HostPortCase{"localhost", C, "localhost", std::nullopt},
        HostPortCase{"[::1]", C, "::1", std::nullopt}, HostPortCase{"[::1]:5000", C, "::1", "5000"},
        HostPortCase{"pi.local:", C, "pi.local", ""},
        HostPortCase{"5000", C, std::nullopt, "names no host"},
        HostPortCase{"", C, std::nullopt, "names no host"},
        HostPortCase{"[pi.local]", C, std::nullopt, "names no host"},
        HostPortCase{"::1", C, std::nullopt, "brackets"}));

// Both limits are themselves allowed: with 1 and 500, the texts "1" and "500" are read and "0" and
// "501" refused. A nullopt value means that the text must be refused.
struct NumberCase {
    const char* text;
    std::uint64_t min;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
};

class WholeNumbers : public ::testing::TestWithParam<NumberCase> {};

// The reason is compared whole and built from the limits alone, so a sign, a space, an overflow
// and a value out of range must all give the same sentence, such as "must be a whole number from 1
// to 500".
TEST_P(WholeNumbers, DigitsInRangeOnly) {
    const NumberCase& c = GetParam();
    const Result<std::uint64_t> read = readWholeNumber(c.text, c.min, c.max);
    ASSERT_EQ(read.ok(), c.value.has_value()) << c.text;
    if (read)
        EXPECT_EQ(*read, *c.value);
    else
        EXPECT_EQ(read.reason(), "must be a whole number from " + std::to_string(c.min) + " to " +
                                     std::to_string(c.max));
}

// Leading zeros are accepted and do not switch to octal, so "007" is 7. The last two rows lie on
// either side of the 64-bit limit: the long run of nines must be refused instead of wrapping
// round, while UINT64_MAX itself is still read.
INSTANTIATE_TEST_SUITE_P(
    Table, WholeNumbers,
    ::testing::Values(
        NumberCase{"1", 1, 500, 1}, NumberCase{"500", 1, 500, 500}, NumberCase{"007", 1, 500, 7},
        NumberCase{"0", 1, 500, std::nullopt}, NumberCase{"501", 1, 500, std::nullopt},
        NumberCase{"", 1, 500, std::nullopt}, NumberCase{"+5", 1, 500, std::nullopt},
        NumberCase{"-5", 1, 500, std::nullopt}, NumberCase{" 5", 1, 500, std::nullopt},
        NumberCase{"5 ", 1, 500, std::nullopt}, NumberCase{"5x", 1, 500, std::nullopt},
        NumberCase{"99999999999999999999999", 0, UINT64_MAX, std::nullopt},
        NumberCase{"18446744073709551615", 0, UINT64_MAX, UINT64_MAX}));

// A stand-in writer: each read sees the next of a list of area states, the last one for ever.
struct ChangingArea {
    std::vector<std::array<std::uint8_t, 4>> states;
    std::size_t reads = 0;
    // The value of reads at which read() fails; the default of -1 never matches. A failed read is
    // not counted, so every later one fails too.
    int failAt = -1;
    bool read(std::uint8_t* to) {
        if (static_cast<int>(reads) == failAt)
            return false;
        // The index stops at the last state: with three states, the fourth read sees the third
        // again. The list must not be empty, as size() - 1 would then wrap.
        const auto& state = states[std::min(reads, states.size() - 1)];
        std::copy(state.begin(), state.end(), to);
        ++reads;
        return true;
    }
};

TEST(StableCopy, KeepsTheFirstCopyThatTheNextOneMatches) {
    // The middle state is a copy caught halfway through a write. Reads 1, 2 and 3 all differ, and
    // read 4 repeats read 3, so agreement takes four reads and out holds the third state.
    ChangingArea area{{{1, 1, 1, 1}, {2, 2, 1, 1}, {2, 2, 2, 2}}};
    std::array<std::uint8_t, 4> out{};
    std::array<std::uint8_t, 4> again{};
    const auto read = [&](std::uint8_t* to) { return area.read(to); };
    EXPECT_EQ(copyUntilAgreed(std::span<std::uint8_t>(out), std::span<std::uint8_t>(again), read),
              CopyOutcome::Agreed);
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{2, 2, 2, 2}));
    EXPECT_EQ(area.reads, 4u);
}

TEST(StableCopy, GivesUpOnAWriterThatNeverPausesWithItsLastCopy) {
    ChangingArea area;
    // The twenty states all differ and must outnumber the reads made, 1 + kMaxCopyRounds;
    // otherwise the last state would repeat and the copies would agree.
    for (std::uint8_t i = 0; i < 20; ++i)
        area.states.push_back({i, i, i, i});
    std::array<std::uint8_t, 4> out{};
    std::array<std::uint8_t, 4> again{};
    const auto read = [&](std::uint8_t* to) { return area.read(to); };
    EXPECT_EQ(copyUntilAgreed(std::span<std::uint8_t>(out), std::span<std::uint8_t>(again), read),
              CopyOutcome::Changing);
    EXPECT_EQ(area.reads, static_cast<std::size_t>(1 + kMaxCopyRounds));
    // State i is filled with the value i and reads start at state 0, so the last of the 1 +
    // kMaxCopyRounds reads sees the value kMaxCopyRounds. That newest copy must be in out even
    // though no two agreed.
    const auto last = static_cast<std::uint8_t>(kMaxCopyRounds);
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{last, last, last, last}));
}

TEST(StableCopy, SaysWhenTheAreaCannotBeRead) {
    // With failAt at 1, the first copy succeeds and the read meant to confirm it fails. This must
    // come out as Failed, not as Changing.
    ChangingArea area{{{1, 1, 1, 1}, {2, 2, 2, 2}}, 0, 1};
    std::array<std::uint8_t, 4> out{};
    std::array<std::uint8_t, 4> again{};
    const auto read = [&](std::uint8_t* to) { return area.read(to); };
    EXPECT_EQ(copyUntilAgreed(std::span<std::uint8_t>(out), std::span<std::uint8_t>(again), read),
              CopyOutcome::Failed);
}

TEST(ListenAddress, LocalhostIsLoopbackAndANameIsRefused) {
    // "localhost" gives the IPv4 loopback address, not ::1, and the port stays text.
    const Parsed<ListenAddress> local =
        splitListenAddress(QStringLiteral("localhost:8080"), QStringLiteral("localhost:8080"),
                           QStringLiteral("[::1]:8080"));
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->address, QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(local->port, QStringLiteral("8080"));
    // mid(4) cuts off "udp:", so the address is read without its prefix while the other two
    // arguments keep it for messages.
    const Parsed<ListenAddress> v6 =
        splitListenAddress(QStringLiteral("udp:[::1]:4810").mid(4),
                           QStringLiteral("udp:[::1]:4810"), QStringLiteral("udp:[::1]:4810"));
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6->address, QHostAddress(QHostAddress::LocalHostIPv6));
    // A port alone leaves the host empty, which here means every address, not loopback.
    const Parsed<ListenAddress> any = splitListenAddress(
        QStringLiteral("8080"), QStringLiteral("8080"), QStringLiteral("[::1]:8080"));
    ASSERT_TRUE(any.ok());
    EXPECT_EQ(any->address, QHostAddress(QHostAddress::Any));
    const Parsed<ListenAddress> name =
        splitListenAddress(QStringLiteral("pi.local:8080"), QStringLiteral("pi.local:8080"),
                           QStringLiteral("[::1]:8080"));
    EXPECT_EQ(name.reason(), QStringLiteral("\"pi.local\" is not an IP address"));
    // The reason quotes the second and third arguments, prefix included, rather than the shortened
    // text that was read.
    const Parsed<ListenAddress> bare =
        splitListenAddress(QStringLiteral("::1:4810"), QStringLiteral("udp:::1:4810"),
                           QStringLiteral("udp:[::1]:4810"));
    EXPECT_EQ(bare.reason(), QStringLiteral("write an IPv6 address in brackets, as in "
                                            "udp:[::1]:4810, not \"udp:::1:4810\""));
}

} // namespace
} // namespace zavrix

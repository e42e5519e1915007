// The bridge's command line, compiled for Linux: the same source as in zavrix-bridge.exe.
#include "src/bridgeoptions.h"

#include <gtest/gtest.h>

using namespace zavrix::bridge;

namespace {

BridgeOptions parsed(const std::vector<std::string>& args) {
    auto result = parseOptions(args);
    if (!result)
        ADD_FAILURE() << result.reason();
    return result ? std::move(result).value() : BridgeOptions{};
}

std::string refusal(const std::vector<std::string>& args) {
    const auto result = parseOptions(args);
    return result ? "accepted" : result.reason();
}

TEST(BridgeOptions, DefaultsToTheSimulatorsMainArea) {
    const auto options = parsed({});
    ASSERT_EQ(options.areas.size(), 1u);
    EXPECT_EQ(options.areas[0], (AreaRequest{"FalconSharedMemoryArea", 65536}));
    EXPECT_EQ(options.periodMs, 2);
    EXPECT_EQ(options.shmDir, "/dev/shm");
}

// --size stands after A and before C, yet both get 100000, while B keeps its own 4096. If the
// option worked only on the areas after it, A would stay at 65536.
TEST(BridgeOptions, SizeAppliesToAreasWithoutTheirOwnWhereverItStands) {
    const auto options =
        parsed({"--area", "A", "--area=B:4096", "--size", "100000", "--area", "C"});
    ASSERT_EQ(options.areas.size(), 3u);
    EXPECT_EQ(options.areas[0], (AreaRequest{"A", 100000}));
    EXPECT_EQ(options.areas[1], (AreaRequest{"B", 4096}));
    EXPECT_EQ(options.areas[2], (AreaRequest{"C", 100000}));
}

TEST(BridgeOptions, PeriodAndFolder) {
    // The slash at the end of /tmp/x/ is dropped from the stored folder.
    const auto options = parsed({"--period", "10", "--shm-dir", "/tmp/x/"});
    EXPECT_EQ(options.periodMs, 10);
    EXPECT_EQ(options.shmDir, "/tmp/x");
    EXPECT_TRUE(parsed({"-h"}).help);
}

// sendSizes has one entry per area, in order: A:1948 gives 1948, and B gives 0 because no size
// came with it. The 0 is how WinAreaSource is told to take the whole area, so it must not turn
// into the 65536 default. With no --area at all there is still one entry, for the default area.
TEST(BridgeOptions, SendTakesEveryReceiverAndTheSizesGivenWithTheAreas) {
    const auto options = parsed({"--send", "pi.local", "--send", "192.0.2.7:5000", "--area",
                                 "A:1948", "--area", "B", "--key-file", "C:\\key.txt"});
    ASSERT_EQ(options.sendTo.size(), 2u);
    EXPECT_EQ(options.sendTo[0].host, "pi.local");
    // No port was given for pi.local, so this is the default.
    EXPECT_EQ(options.sendTo[0].port, 41001);
    EXPECT_EQ(options.sendTo[1].port, 5000);
    EXPECT_EQ(options.sendSizes, (std::vector<std::uint32_t>{1948, 0}));
    EXPECT_EQ(options.keyFile, "C:\\key.txt");
    EXPECT_EQ(parsed({"--send", "h"}).sendSizes, (std::vector<std::uint32_t>{0}));
}

TEST(BridgeOptions, ReceiveTakesAPortAndMaybeAnAddress) {
    EXPECT_EQ(parsed({"--receive", "41001"}).receiveOn->port, 41001);
    EXPECT_EQ(parsed({"--receive", "127.0.0.1:5000"}).receiveOn->host, "127.0.0.1");
    EXPECT_EQ(parsed({"--receive", "1", "--as-prefix", "Mirror-"}).receivePrefix, "Mirror-");
}

TEST(BridgeOptions, InputAloneOnlyTypesAndCombinesWithTheOtherModes) {
    const BridgeOptions alone = parsed({"--input", "linux-pc"});
    ASSERT_TRUE(alone.inputFrom);
    EXPECT_EQ(alone.inputFrom->host, "linux-pc");
    EXPECT_EQ(alone.inputFrom->port, 41002);
    EXPECT_EQ(alone.inputWindow, "falcon");
    EXPECT_EQ(alone.inputMaxHoldMs, 10000);
    EXPECT_TRUE(alone.inputOnly());
    const BridgeOptions given =
        parsed({"--input", "127.0.0.1:5000", "--input-window", "BMS", "--input-max-hold", "3"});
    EXPECT_EQ(given.inputFrom->port, 5000);
    EXPECT_EQ(given.inputWindow, "BMS");
    EXPECT_EQ(given.inputMaxHoldMs, 3000);
    EXPECT_FALSE(parsed({"--input", "h", "--area", "FalconSharedMemoryArea"}).inputOnly());
    EXPECT_FALSE(parsed({"--input", "h", "--send", "h"}).inputOnly());
    EXPECT_EQ(parsed({"--input", "h", "--key-file", "k"}).keyFile, "k");
    EXPECT_FALSE(parsed({}).inputFrom);
}

// The label becomes part of the test's name, so it must be unique and made of letters and digits.
// The message is only a fragment of the expected refusal, which leaves the wording around it free
// to change.
struct RefusedCase {
    std::string label;
    std::vector<std::string> args;
    std::string message;
};

// GoogleTest finds this through the argument's type and prints the label instead of the raw bytes
// of the structure.
void PrintTo(const RefusedCase& refused, std::ostream* out) {
    *out << refused.label;
}

class BridgeOptionsRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(BridgeOptionsRefused, WithAClearMessage) {
    EXPECT_NE(refusal(GetParam().args).find(GetParam().message), std::string::npos)
        << refusal(GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeOptionsRefused,
    testing::Values(
        RefusedCase{"Slash", {"--area", "a/b"}, "cannot contain / or \\"},
        RefusedCase{"Dots", {"--area", ".."}, "cannot begin with a dot"},
        RefusedCase{"Blank", {"--area", "a b"}, "only letters, digits"},
        RefusedCase{"TooLong", {"--area", std::string(201, 'x')}, "at most 200"},
        RefusedCase{"Twice", {"--area", "A", "--area", "A:10"}, "given twice"},
        RefusedCase{"EmptySize", {"--area", "A:"}, "the size is 1 to 268435456 bytes"},
        RefusedCase{"SizeTooLarge", {"--area", "A:268435457"}, "the size is 1 to"},
        RefusedCase{"NoName", {"--area"}, "--area needs NAME"},
        RefusedCase{"NegativeSize", {"--size", "-1"}, "--size needs"},
        RefusedCase{"PeriodTooLong", {"--period", "1001"}, "--period needs"},
        RefusedCase{"RelativeFolder", {"--shm-dir", "relative"}, "absolute"},
        RefusedCase{"Unknown", {"extra"}, "unknown option"},
        RefusedCase{"SendNoHost", {"--send"}, "--send needs HOST"},
        RefusedCase{"SendBadPort", {"--send", "h:70000"}, "--send needs HOST"},
        RefusedCase{"ReceiveNoPort", {"--receive", "127.0.0.1"}, "--receive needs"},
        RefusedCase{"SendAndReceive", {"--send", "h", "--receive", "1"}, "cannot be used together"},
        RefusedCase{
            "ReceiveWithArea", {"--receive", "1", "--area", "A"}, "--area belongs to --send"},
        RefusedCase{"KeyAlone", {"--key-file", "k"}, "needs --send, --receive or --input"},
        RefusedCase{"InputNoHost", {"--input"}, "--input needs the server's HOST"},
        RefusedCase{"InputPortOnly", {"--input", ":41002"}, "--input needs the server's HOST"},
        RefusedCase{"InputBadPort", {"--input", "h:0"}, "--input needs the server's HOST"},
        RefusedCase{"WindowWithoutInput", {"--input-window", "bms"}, "belong to --input"},
        RefusedCase{"EmptyWindow", {"--input", "h", "--input-window", ""}, "--input-window needs"},
        RefusedCase{"HoldTooLong", {"--input", "h", "--input-max-hold", "601"}, "1 to 600"},
        RefusedCase{"HoldZero", {"--input", "h", "--input-max-hold", "0"}, "1 to 600"},
        RefusedCase{"PrefixWithoutReceive",
                    {"--send", "h", "--as-prefix", "M-"},
                    "--as-prefix belongs to --receive"},
        RefusedCase{"PrefixWithSlash",
                    {"--receive", "1", "--as-prefix", "a/"},
                    "a prefix has only letters"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

TEST(BridgeOptions, NameLimits) {
    EXPECT_TRUE(checkAreaName(std::string(200, 'x')));
    EXPECT_TRUE(checkAreaName("FalconSharedMemoryArea2"));
    EXPECT_TRUE(checkAreaName("a.b-c_d"));
    EXPECT_FALSE(checkAreaName("a:b"));
}

} // namespace

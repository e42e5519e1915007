// The bridge's command line, compiled for Linux: the same source as in zavrix-bridge.exe.
#include "bridgeoptions.h"

#include <gtest/gtest.h>

using namespace zavrix::bridge;

namespace {

BridgeOptions parsed(const std::vector<std::string>& args) {
    auto result = parseOptions(args);
    if (auto* error = std::get_if<OptionsError>(&result))
        ADD_FAILURE() << error->message;
    return std::get_if<BridgeOptions>(&result) ? std::get<BridgeOptions>(result) : BridgeOptions{};
}

std::string refusal(const std::vector<std::string>& args) {
    const auto result = parseOptions(args);
    const auto* error = std::get_if<OptionsError>(&result);
    return error ? error->message : "accepted";
}

TEST(BridgeOptions, DefaultsToTheSimulatorsMainArea) {
    const auto options = parsed({});
    ASSERT_EQ(options.areas.size(), 1u);
    EXPECT_EQ(options.areas[0], (AreaRequest{"FalconSharedMemoryArea", 65536}));
    EXPECT_EQ(options.periodMs, 2);
    EXPECT_EQ(options.shmDir, "/dev/shm");
}

TEST(BridgeOptions, SizeAppliesToAreasWithoutTheirOwnWhereverItStands) {
    const auto options =
        parsed({"--area", "A", "--area=B:4096", "--size", "100000", "--area", "C"});
    ASSERT_EQ(options.areas.size(), 3u);
    EXPECT_EQ(options.areas[0], (AreaRequest{"A", 100000}));
    EXPECT_EQ(options.areas[1], (AreaRequest{"B", 4096}));
    EXPECT_EQ(options.areas[2], (AreaRequest{"C", 100000}));
}

TEST(BridgeOptions, PeriodAndFolder) {
    const auto options = parsed({"--period", "10", "--shm-dir", "/tmp/x/"});
    EXPECT_EQ(options.periodMs, 10);
    EXPECT_EQ(options.shmDir, "/tmp/x");
    EXPECT_TRUE(parsed({"-h"}).help);
}

struct RefusedCase {
    std::string label;
    std::vector<std::string> args;
    std::string message;
};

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
    testing::Values(RefusedCase{"Slash", {"--area", "a/b"}, "cannot contain / or \\"},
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
                    RefusedCase{"Unknown", {"extra"}, "unknown option"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

TEST(BridgeOptions, NameLimits) {
    EXPECT_FALSE(areaNameProblem(std::string(200, 'x')));
    EXPECT_FALSE(areaNameProblem("FalconSharedMemoryArea2"));
    EXPECT_FALSE(areaNameProblem("a.b-c_d"));
    EXPECT_TRUE(areaNameProblem("a:b"));
}

} // namespace

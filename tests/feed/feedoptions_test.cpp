/*
 * Checks how parseFeedOptions turns lists of command-line words into options, without running a
 * feed. One table pairs accepted lists with the options expected, another pairs refused lists with
 * a part of the UsageError text, and each drives one parameterised test. Replay options,
 * --refuse-live and the exact message for an unknown option also have tests of their own.
 */
#include "feedoptions.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zavrix;
using Action = FeedOptions::Action;

namespace {

// Each case states the expected value of every option checked, so it also shows that options left
// out keep their defaults: model OF, kDefaultName, 50 ms, no values file and no demo.
struct OptionsCase {
    const char* name;
    std::vector<std::string_view> args;
    Action action;
    MemoryModel model;
    std::string areaName;
    int intervalMs;
    std::string valuesPath;
    bool demo;
    // The --size value when one is given, otherwise a size that goes with the model: 1948 for OF
    // and AF, 1320 for BMS2. A given 0 counts as a size, so EmptyArea expects 0 and not 1320.
    std::size_t areaSize; // effective
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OptionsCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const OptionsCase& c, std::ostream* out) {
    *out << c.name;
}

class FeedOptionsGood : public testing::TestWithParam<OptionsCase> {};

TEST_P(FeedOptionsGood, Parse) {
    const OptionsCase& c = GetParam();
    const FeedOptions options = parseFeedOptions(c.args);
    EXPECT_EQ(options.action, c.action);
    EXPECT_EQ(options.model, c.model);
    EXPECT_EQ(options.areaName, c.areaName);
    EXPECT_EQ(options.interval.count(), c.intervalMs);
    EXPECT_EQ(options.valuesPath, c.valuesPath);
    EXPECT_EQ(options.demo, c.demo);
    EXPECT_EQ(options.effectiveAreaSize(), c.areaSize);
}

// Defined ahead of kGoodCases, which copies it: objects in one file are initialised in the order
// of their definitions.
const std::string kDefaultName = "/FalconSharedMemoryArea";

// A name without a leading slash gets one, so "zx" becomes "/zx". Help and version override rules
// that would otherwise refuse the list: --remove with --demo is an error in kBadCases, yet with
// --help added it parses as Help, and demo is expected to stay false.
const OptionsCase kGoodCases[] = {
    {"Defaults", {}, Action::Feed, MemoryModel::OF, kDefaultName, 50, "", false, 1948},
    {"Bms2",
     {"--model", "BMS2"},
     Action::Feed,
     MemoryModel::BMS2,
     kDefaultName,
     50,
     "",
     false,
     1320},
    {"EqualsFormAndSlashAdded",
     {"--model=AF", "--shm-name", "zx"},
     Action::Feed,
     MemoryModel::AF,
     "/zx",
     50,
     "",
     false,
     1948},
    {"IntervalDemoValues",
     {"--interval", "1", "--demo", "--values", "v.txt"},
     Action::Feed,
     MemoryModel::OF,
     kDefaultName,
     1,
     "v.txt",
     true,
     1948},
    {"LongestInterval",
     {"--interval=60000"},
     Action::Feed,
     MemoryModel::OF,
     kDefaultName,
     60000,
     "",
     false,
     1948},
    {"OnceShortArea",
     {"--once", "--size=100", "--shm-name=/a"},
     Action::Once,
     MemoryModel::OF,
     "/a",
     50,
     "",
     false,
     100},
    {"EmptyArea",
     {"--once", "--size", "0", "--model", "BMS2"},
     Action::Once,
     MemoryModel::BMS2,
     kDefaultName,
     50,
     "",
     false,
     0},
    {"Remove",
     {"--remove", "--shm-name", "/a"},
     Action::Remove,
     MemoryModel::OF,
     "/a",
     50,
     "",
     false,
     1948},
    {"Fields",
     {"--fields", "--model", "BMS2"},
     Action::ListFields,
     MemoryModel::BMS2,
     kDefaultName,
     50,
     "",
     false,
     1320},
    {"HelpWinsOverEverything",
     {"--remove", "--demo", "--help"},
     Action::Help,
     MemoryModel::OF,
     kDefaultName,
     50,
     "",
     false,
     1948},
    {"ShortHelp", {"-h"}, Action::Help, MemoryModel::OF, kDefaultName, 50, "", false, 1948},
    {"Version", {"--version"}, Action::Version, MemoryModel::OF, kDefaultName, 50, "", false, 1948},
    {"VersionWinsOverActions",
     {"--remove", "--version"},
     Action::Version,
     MemoryModel::OF,
     kDefaultName,
     50,
     "",
     false,
     1948},
};

// The case name becomes the end of the test name, so it must be unique within its table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FeedOptionsGood, testing::ValuesIn(kGoodCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    std::vector<std::string_view> args;
    std::string message; // a part of it
};

void PrintTo(const BadCase& c, std::ostream* out) {
    *out << c.name;
}

class FeedOptionsBad : public testing::TestWithParam<BadCase> {};

TEST_P(FeedOptionsBad, AreRefusedWithAReason) {
    const BadCase& c = GetParam();
    try {
        // Returning normally is the failure here, and FAIL() reports it. Only UsageError is
        // caught, so an exception of another type fails the case as well.
        parseFeedOptions(c.args);
        FAIL() << "accepted";
    } catch (const UsageError& error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
}

// One character over the limit of 255. The NameTooLong case keeps only a view of this string, so
// it must be initialised before kBadCases and live as long.
const std::string kLongName(256, 'n');

// Limits are tried one step outside: 0 and 60001 for an interval of 1 to 60000, 16777217 for a
// size up to 16777216, 101 for a speed up to 100. A conflict is not always named in the order
// typed: --once followed by --remove must give "--remove cannot be combined with --once".
const BadCase kBadCases[] = {
    {"ModelCaseMatters", {"--model", "of"}, "--model takes OF, BMS2 or AF, not \"of\""},
    {"ZeroInterval", {"--interval", "0"}, "--interval takes a whole number from 1 to 60000"},
    {"IntervalTooLong", {"--interval", "60001"}, "from 1 to 60000"},
    {"IntervalWithUnit", {"--interval", "5ms"}, "not \"5ms\""},
    {"NegativeInterval", {"--interval=-5"}, "from 1 to 60000"},
    {"AreaTooLarge", {"--size", "16777217"}, "--size takes a whole number from 0 to 16777216"},
    {"NameWithSlash", {"--shm-name", "/a/b"}, "--shm-name takes a name"},
    {"NameOnlySlash", {"--shm-name", "/"}, "--shm-name takes a name"},
    {"NameDotDot", {"--shm-name", ".."}, "--shm-name takes a name"},
    {"NameTooLong", {"--shm-name", kLongName}, "at most 255"},
    {"MissingValue", {"--values"}, "--values needs a value"},
    {"EmptyValuesPath", {"--values="}, "--values needs a file name"},
    {"UnknownOption", {"--frobnicate"}, "unknown option \"--frobnicate\""},
    {"MisspeltOptionGetsASuggestion",
     {"--intreval", "5"},
     "unknown option \"--intreval\"; did you mean --interval?"},
    {"OptionInTheWrongCaseGetsASuggestion",
     {"--Demo"},
     "unknown option \"--Demo\"; did you mean --demo?"},
    {"OptionWithoutADashGetsASuggestion",
     {"--shmname=x"},
     "unknown option \"--shmname\"; did you mean --shm-name?"},
    {"Positional", {"extra"}, "unexpected argument \"extra\""},
    {"FlagWithValue", {"--demo=1"}, "--demo takes no value"},
    {"RemoveWithDemo", {"--remove", "--demo"}, "--remove cannot be combined with --demo"},
    {"OnceAndRemove", {"--once", "--remove"}, "--remove cannot be combined with --once"},
    {"OnceWithInterval",
     {"--once", "--interval", "5"},
     "--once cannot be combined with --interval"},
    {"FieldsWithName", {"--fields", "--shm-name", "x"}, "--fields cannot be combined"},
    {"ReplayWithDemo", {"--replay", "f.zrec", "--demo"}, "--replay cannot be combined with --demo"},
    {"ReplayWithModel",
     {"--replay", "f.zrec", "--model", "BMS2"},
     "--replay cannot be combined with --model"},
    {"SpeedWithoutReplay", {"--demo", "--speed", "2"}, "--speed needs --replay FILE"},
    {"LoopWithoutReplay", {"--loop"}, "--loop needs --replay FILE"},
    {"SpeedTooHigh", {"--replay", "f.zrec", "--speed", "101"}, "--speed takes a decimal number"},
    {"SpeedZero", {"--replay", "f.zrec", "--speed", "0"}, "from 0.01 to 100"},
    {"FromNegative", {"--replay", "f.zrec", "--from", "-1"}, "--from takes a decimal number"},
    {"FromNotANumber", {"--replay", "f.zrec", "--from", "nan"}, "not \"nan\""},
    {"RefuseLiveWithFields", {"--fields", "--refuse-live"}, "--fields cannot be combined"},
};

TEST(FeedOptionsReplay, TakesItsFileSpeedStartAndLoop) {
    const std::vector<std::string_view> args{"--replay",    "f.zrec", "--speed",    "2.5",
                                             "--from=90.5", "--loop", "--shm-name", "x"};
    const FeedOptions options = parseFeedOptions(args);
    EXPECT_EQ(options.action, Action::Replay);
    EXPECT_EQ(options.replayPath, "f.zrec");
    // 2.5 and 90.5 are exact in binary, so plain equality is enough.
    EXPECT_EQ(options.speed, 2.5);
    EXPECT_EQ(options.fromSeconds, 90.5);
    EXPECT_TRUE(options.loop);
    EXPECT_EQ(options.areaName, "/x");
    EXPECT_FALSE(options.refuseLive);
}

TEST(FeedOptionsRefuseLive, GoesWithAReplayAFeedOrOneRecord) {
    // Each list starts with a different option, so args.front() tells which one failed. The
    // refused combination, with --fields, is in kBadCases.
    for (const std::vector<std::string_view> args :
         {std::vector<std::string_view>{"--replay", "f.zrec", "--refuse-live"},
          std::vector<std::string_view>{"--demo", "--refuse-live"},
          std::vector<std::string_view>{"--once", "--refuse-live"}})
        EXPECT_TRUE(parseFeedOptions(args).refuseLive) << args.front();
}

// Only a near slip gets a suggestion: a far one would send the user to the wrong option.
TEST(FeedOptionsUnknown, AFarNameGetsNoSuggestion) {
    const std::vector<std::string_view> args{"--frobnicate"};
    // The inner catch checks the message and throws the error on, so that EXPECT_THROW still sees
    // it; a call that throws nothing fails too.
    EXPECT_THROW(
        {
            try {
                parseFeedOptions(args);
            } catch (const UsageError& error) {
                // Compared whole, because the partial match in kBadCases would still pass if a
                // suggestion followed the option name.
                EXPECT_STREQ(error.what(), "unknown option \"--frobnicate\"");
                throw;
            }
        },
        UsageError);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedOptionsBad, testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

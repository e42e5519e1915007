#include "flightdata/freshness.h"
#include "flightdata/valuewatch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

using namespace zavrix;

namespace {

// Nanoseconds in a millisecond: the watcher counts in ns, the tests are written in ms.
constexpr std::int64_t kMs = 1'000'000;
constexpr float kInf = std::numeric_limits<float>::infinity();
// Two NaNs that differ only in their lowest bit. NaN never equals itself, so the same NaN can only
// count as unmoved if the bits are compared, and a pair with different bits shows that they are.
const float kNaN = std::bit_cast<float>(0x7fc00000u);
const float kOtherNaN = std::bit_cast<float>(0x7fc00001u);
const float kSubnormal = std::numeric_limits<float>::denorm_min();

// The watcher names a field by its position in kRecordFields, taken here as a pointer difference;
// the result means something only for a name that is in the table.
int fieldIndex(std::string_view name) {
    return static_cast<int>(findField(name) - kRecordFields.data());
}

struct DeadbandCase {
    const char* name;
    float sent;
    float now;
    float deadband;
    bool moved;
};

// The band is exclusive: a difference of exactly 0.5 stays, 0.5001 moves. A band of 0 compares
// bits, which is why -0 and +0 differ there but not with a band of 0.1. NaN and infinity ignore
// the band's size. In the last row the difference, 6e38, is beyond the largest float, about
// 3.4e38, and must still count as moved.
const DeadbandCase kDeadbandCases[] = {
    {"same value", 1.0f, 1.0f, 0.5f, false},
    {"inside the band", 1.0f, 1.4f, 0.5f, false},
    {"on the band's edge", 1.0f, 1.5f, 0.5f, false},
    {"beyond the band", 1.0f, 1.5001f, 0.5f, true},
    {"beyond, downwards", 1.0f, 0.4f, 0.5f, true},
    {"no deadband: any other bits", 1.0f, std::nextafter(1.0f, 2.0f), 0.0f, true},
    {"no deadband: -0 against +0", 0.0f, -0.0f, 0.0f, true},
    {"deadband: -0 against +0", 0.0f, -0.0f, 0.1f, false},
    {"same NaN", kNaN, kNaN, 0.0f, false},
    {"same NaN with a deadband", kNaN, kNaN, 1.0f, false},
    {"NaN with other bits", kNaN, kOtherNaN, 1.0f, true},
    {"into NaN", 1.0f, kNaN, 1e30f, true},
    {"out of NaN", kNaN, 1.0f, 1e30f, true},
    {"into infinity", 1.0f, kInf, 1e30f, true},
    {"out of infinity", -kInf, 1.0f, 1e30f, true},
    {"infinity flips sign", kInf, -kInf, 1e30f, true},
    {"same infinity", kInf, kInf, 1e30f, false},
    {"subnormal inside the band", 0.0f, kSubnormal, 1e-30f, false},
    {"subnormal without a band", 0.0f, kSubnormal, 0.0f, true},
    {"far apart finite values do not overflow", -3e38f, 3e38f, 1e38f, true},
};

class DeadbandTable : public ::testing::TestWithParam<DeadbandCase> {};

} // namespace

TEST_P(DeadbandTable, MovedBeyond) {
    const DeadbandCase& c = GetParam();
    EXPECT_EQ(movedBeyond(c.sent, c.now, c.deadband), c.moved) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Floats, DeadbandTable, ::testing::ValuesIn(kDeadbandCases),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "beyond, downwards" becomes "beyond__downwards". Two rows must not
                             // end up with the same name after this.
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

namespace {

class ValueWatchTest : public ::testing::Test {
protected:
    // A look at the record as the refresh tick `tick` left it.
    std::vector<std::size_t> take(ValueWatch& watch, std::uint64_t tick, std::int64_t nowNs,
                                  RecordLayout layout = RecordLayout::OpenFalcon) {
        return watch.takeDue(m_record, layout, tick, nowNs);
    }
    FlightRecord m_record{};
};

} // namespace

TEST_F(ValueWatchTest, CreepingValueIsSentOnceItPassesTheDeadbandAndNeverDrifts) {
    ValueWatch watch({{fieldIndex("KIAS"), -1, 1.0f, 0}});
    ASSERT_EQ(take(watch, 0, 0).size(), 1u); // the first look sends everything
    std::vector<int> sentAtTick;
    float lastSent = 0.0f;
    for (int tick = 1; tick <= 40; ++tick) {
        m_record.KIAS = 0.1f * static_cast<float>(tick);
        if (!take(watch, tick, tick * 20 * kMs).empty()) {
            sentAtTick.push_back(tick);
            lastSent = m_record.KIAS;
        }
    }
    // 0.1 per tick against a band of 1, compared with what was sent (not with the tick
    // before): every 10 or 11 ticks, never more often and never left behind.
    ASSERT_GE(sentAtTick.size(), 3u);
    for (std::size_t i = 1; i < sentAtTick.size(); ++i) {
        EXPECT_GE(sentAtTick[i] - sentAtTick[i - 1], 10);
        EXPECT_LE(sentAtTick[i] - sentAtTick[i - 1], 11);
    }
    // It stops moving: the next tick sees it still, and 500 ms after it last moved the exact
    // value goes out, once.
    const std::int64_t stopped = 40 * 20 * kMs;
    ASSERT_NE(lastSent, m_record.KIAS);
    EXPECT_TRUE(take(watch, 41, stopped + 100 * kMs).empty());
    ASSERT_TRUE(watch.nextWakeNs().has_value());
    EXPECT_EQ(*watch.nextWakeNs(), stopped + ValueWatch::kSettleWithoutRateNs);
    EXPECT_EQ(take(watch, 41, *watch.nextWakeNs()).size(), 1u);
    EXPECT_TRUE(take(watch, 42, stopped + 2000 * kMs).empty());
    EXPECT_FALSE(watch.nextWakeNs().has_value());
}

TEST_F(ValueWatchTest, RateHoldsValuesBackAndTheNewestWins) {
    // 10 Hz: at most one send per 100 ms; a change inside the period waits for its end.
    ValueWatch watch({{fieldIndex("RPM"), -1, 0.0f, 10}});
    ASSERT_EQ(take(watch, 0, 0).size(), 1u);
    m_record.RPM = 50.0f;
    EXPECT_TRUE(take(watch, 1, 20 * kMs).empty());
    m_record.RPM = 60.0f;
    EXPECT_TRUE(take(watch, 2, 40 * kMs).empty());
    ASSERT_EQ(watch.nextWakeNs(), std::optional<std::int64_t>(100 * kMs));
    EXPECT_EQ(take(watch, 2, 100 * kMs).size(), 1u);
    // Nothing more: 60 was the newest and it went.
    EXPECT_TRUE(take(watch, 3, 300 * kMs).empty());
}

TEST_F(ValueWatchTest, WithARateTheSettleWaitsOnePeriodAndATickThatSawItStill) {
    ValueWatch watch({{fieldIndex("Pitch"), -1, 0.5f, 20}}); // 50 ms period
    ASSERT_EQ(take(watch, 0, 0).size(), 1u);
    m_record.Pitch = 0.1f; // inside the band
    EXPECT_TRUE(take(watch, 1, 200 * kMs).empty());
    // No tick has seen it still yet, so no time can settle it: the owner looks after the next
    // tick, whatever that tick changes.
    EXPECT_TRUE(watch.waitsForTick());
    EXPECT_FALSE(watch.nextWakeNs().has_value());
    EXPECT_TRUE(take(watch, 1, 260 * kMs).empty()) << "a look between ticks settles nothing";
    EXPECT_EQ(take(watch, 2, 300 * kMs).size(), 1u) << "a still tick, a period after the move";
    EXPECT_FALSE(watch.waitsForTick());
}

TEST_F(ValueWatchTest, ObservedMovementPostponesTheSettle) {
    ValueWatch watch({{fieldIndex("KIAS"), -1, 1.0f, 0}});
    ASSERT_EQ(take(watch, 0, 0).size(), 1u);
    m_record.KIAS = 0.2f;
    EXPECT_TRUE(take(watch, 1, 100 * kMs).empty());
    m_record.KIAS = 0.4f;
    watch.observe(m_record, RecordLayout::OpenFalcon, 2, 400 * kMs);
    // Still moving at 400 ms, so nothing at 600 ms; 500 ms after the last move it settles.
    EXPECT_TRUE(take(watch, 3, 600 * kMs).empty());
    EXPECT_EQ(take(watch, 3, 900 * kMs).size(), 1u);
}

namespace {

// A value followed through the ticks the way its owner does it: a look at every tick that
// moved it, at a still tick while the watch waits for one, and at each wake-up between ticks.
struct TickCase {
    const char* name;
    int tickMs;
    int hz;
    float deadband;
    float step;      // per tick: a creep, or with jitter the size of a swing back and forth
    bool jitter;     // swings within the band instead of creeping
    int movingTicks; // then it stands still
    int maxSendsWhileMoving;
};

const TickCase kTickCases[] = {
    // The ticks slower than the rate (the default 250 ms refresh interval).
    {"creep of 1.2 kt against 5 at 10 Hz", 250, 10, 5.0f, 1.2f, false, 12, 3},
    {"creep against 0.1 at 30 Hz", 250, 30, 0.1f, 0.03f, false, 12, 4},
    {"jitter within the band at 10 Hz", 250, 10, 1.0f, 0.017f, true, 12, 0},
    {"jitter within the band at 30 Hz", 250, 30, 0.1f, 0.05f, true, 12, 0},
    {"creep without a rate", 250, 0, 1.0f, 0.3f, false, 12, 4},
    {"slowest ticks, creep without a rate", 500, 0, 1.0f, 0.3f, false, 8, 3},
    // The ticks faster than the rate.
    {"20 ms ticks, creep against 1 at 10 Hz", 20, 10, 1.0f, 0.1f, false, 45, 5},
    {"20 ms ticks, jitter at 10 Hz", 20, 10, 1.0f, 0.5f, true, 45, 0},
    {"5 ms ticks, creep against 0.1 at 30 Hz", 5, 30, 0.1f, 0.01f, false, 60, 6},
};

void PrintTo(const TickCase& c, std::ostream* out) {
    *out << c.name;
}

class SettleTable : public ::testing::TestWithParam<TickCase> {};

} // namespace

TEST_P(SettleTable, ACreepingValueIsNotSentEveryTickAndSettlesExactAfterAStillTick) {
    const TickCase& c = GetParam();
    ValueWatch watch({{fieldIndex("KIAS"), -1, c.deadband, c.hz}});
    FlightRecord record{};
    record.KIAS = 400.0f;
    const std::int64_t tickNs = c.tickMs * kMs;
    const std::int64_t periodNs = c.hz > 0 ? 1'000'000'000LL / c.hz : 0;
    const std::int64_t settleNs = c.hz > 0 ? periodNs : ValueWatch::kSettleWithoutRateNs;
    struct Send {
        std::int64_t ns;
        float value;
    };
    std::vector<Send> sends;
    std::uint64_t tick = 1;
    const auto look = [&](std::int64_t nowNs) {
        if (!watch.takeDue(record, RecordLayout::OpenFalcon, tick, nowNs).empty())
            sends.push_back({nowNs, record.KIAS});
    };
    look(tickNs); // tick 1: the first look sends the value as it stands
    const int lastTick = 1 + c.movingTicks + static_cast<int>(1500 / c.tickMs) + 2;
    for (int k = 2; k <= lastTick; ++k) {
        const std::int64_t tickAt = k * tickNs;
        // The owner's timer, between the ticks.
        std::int64_t lookedAt = 0;
        while (const std::optional<std::int64_t> wake = watch.nextWakeNs()) {
            if (*wake >= tickAt)
                break;
            ASSERT_GT(*wake, lookedAt) << "a wake-up that does not move on";
            lookedAt = *wake;
            look(*wake);
        }
        tick = static_cast<std::uint64_t>(k);
        const int moved = k - 1; // the ticks 2 .. movingTicks + 1 move it
        const bool moves = moved <= c.movingTicks;
        if (moves)
            record.KIAS = c.jitter ? (moved % 2 != 0 ? 400.0f - c.step : 400.0f)
                                   : 400.0f + c.step * static_cast<float>(moved);
        if (moves || watch.waitsForTick())
            look(tickAt);
    }

    const std::int64_t lastMoveNs = (c.movingTicks + 1) * tickNs;
    const std::int64_t firstStillNs = lastMoveNs + tickNs;
    ASSERT_FALSE(sends.empty());
    int whileMoving = 0;
    for (std::size_t i = 1; i < sends.size(); ++i) {
        const Send& send = sends[i];
        if (periodNs > 0) {
            EXPECT_GE(send.ns - sends[i - 1].ns, periodNs) << "faster than the rate";
        }
        if (send.ns >= firstStillNs)
            continue;
        ++whileMoving;
        // While it moves at every tick, only passing the deadband sends it.
        EXPECT_TRUE(movedBeyond(sends[i - 1].value, send.value, c.deadband))
            << "sent at " << send.ns / kMs << " ms within the deadband while still moving";
    }
    EXPECT_LE(whileMoving, c.maxSendsWhileMoving);
    // Once a tick has seen it still and the settle time has passed, the exact value, once.
    const Send& last = sends.back();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(last.value), std::bit_cast<std::uint32_t>(record.KIAS));
    if (last.ns >= firstStillNs) {
        EXPECT_EQ(last.ns, std::max(firstStillNs, lastMoveNs + settleNs));
        EXPECT_FALSE(sends.size() > 1 && sends[sends.size() - 2].ns >= firstStillNs);
    }
    EXPECT_FALSE(watch.waitsForTick());
    EXPECT_FALSE(watch.nextWakeNs().has_value());
}

INSTANTIATE_TEST_SUITE_P(Ticks, SettleTable, ::testing::ValuesIn(kTickCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

TEST_F(ValueWatchTest, IntegersAndTextsHaveNoDeadband) {
    ValueWatch watch(
        {{fieldIndex("LightBits"), -1, 1e9f, 0}, {fieldIndex("DEDLines"), -1, 1e9f, 0}});
    ASSERT_EQ(take(watch, 0, 0).size(), 2u);
    m_record.LightBits = 1;
    m_record.DEDLines[7] = 'X';
    EXPECT_EQ(take(watch, 1, 1 * kMs), (std::vector<std::size_t>{0, 1}));
}

TEST_F(ValueWatchTest, ArraySlotsAndTextLinesAreFollowedOnTheirOwn) {
    ValueWatch watch({{fieldIndex("Bearing"), 3, 0.0f, 0},
                      {fieldIndex("DEDLines"), 1, 0.0f, 0},
                      {fieldIndex("Bearing"), 30, 0.0f, 0}});
    ASSERT_EQ(take(watch, 0, 0).size(), 3u);
    m_record.Bearing[2] = 1.0f;      // another slot
    m_record.DEDLines[0] = 'A';      // line 0
    m_record.DEDLines[2 * 26] = 'B'; // line 2
    EXPECT_TRUE(take(watch, 1, 1 * kMs).empty());
    m_record.Bearing[3] = 1.0f;
    m_record.DEDLines[26 + 25] = 'C'; // the last byte of line 1
    EXPECT_EQ(take(watch, 2, 2 * kMs), (std::vector<std::size_t>{0, 1}));
    // BMS2 has 21 RWR slots: slot 30 is absent there, and a new layout resends the others.
    m_record.Bearing[30] = 5.0f;
    EXPECT_EQ(take(watch, 3, 3 * kMs, RecordLayout::Bms2), (std::vector<std::size_t>{0, 1}));
}

TEST_F(ValueWatchTest, WholeSingleArrayMovesWhenAnySlotPassesTheDeadband) {
    ValueWatch watch({{fieldIndex("Bearing"), -1, 1.0f, 0}});
    ASSERT_EQ(take(watch, 0, 0).size(), 1u);
    m_record.Bearing[5] = 0.5f;
    EXPECT_TRUE(take(watch, 1, 1 * kMs).empty());
    m_record.Bearing[40] = 2.0f;
    EXPECT_EQ(take(watch, 2, 2 * kMs).size(), 1u);
}

TEST_F(ValueWatchTest, AValueSentLaterThanHandedOutCountsAsWhatReallyWent) {
    ValueWatch watch({{fieldIndex("KIAS"), -1, 1.0f, 0}, {fieldIndex("RPM"), -1, 0.0f, 10}});
    ASSERT_EQ(take(watch, 0, 0).size(), 2u);
    m_record.KIAS = 1.5f;
    m_record.RPM = 1.0f;
    ASSERT_EQ(take(watch, 1, 200 * kMs), (std::vector<std::size_t>{0, 1}));
    // The client was busy: both went out at 220 ms, with that moment's record.
    m_record.KIAS = 2.2f;
    m_record.RPM = 2.0f;
    watch.noteSent(0, m_record, RecordLayout::OpenFalcon, 220 * kMs);
    watch.noteSent(1, m_record, RecordLayout::OpenFalcon, 220 * kMs);
    EXPECT_FALSE(watch.nextWakeNs().has_value()) << "what went is what stands: nothing to settle";
    EXPECT_FALSE(watch.waitsForTick());
    // 2.7 is within the band of 2.2 (not of 1.5); the rate counts from 220 ms, not 200 ms.
    m_record.KIAS = 2.7f;
    m_record.RPM = 3.0f;
    EXPECT_TRUE(take(watch, 2, 310 * kMs).empty());
    EXPECT_EQ(watch.nextWakeNs(), std::optional<std::int64_t>(320 * kMs));
    EXPECT_EQ(take(watch, 2, 320 * kMs), (std::vector<std::size_t>{1}));
    // KIAS settles at 2.7 once a tick saw it still, half a second after it last moved.
    EXPECT_EQ(take(watch, 3, 810 * kMs), (std::vector<std::size_t>{0}));
}

TEST_F(ValueWatchTest, ResendAllHandsOutEverythingAgain) {
    ValueWatch watch({{fieldIndex("KIAS"), -1, 0.0f, 0}, {fieldIndex("RPM"), -1, 0.0f, 0}});
    ASSERT_EQ(take(watch, 0, 0).size(), 2u);
    EXPECT_TRUE(take(watch, 1, 1 * kMs).empty());
    watch.resendAll();
    EXPECT_EQ(take(watch, 2, 2 * kMs).size(), 2u);
}

TEST(PartChoice, ValidParts) {
    // -1 stands for the whole field and is accepted for a single value as well; slots and lines
    // count from 0, so the 41 slots end at 40 and the five lines at 4.
    EXPECT_TRUE(isValidPart(*findField("KIAS"), -1));
    EXPECT_FALSE(isValidPart(*findField("KIAS"), 0));
    EXPECT_TRUE(isValidPart(*findField("Bearing"), 40));
    EXPECT_FALSE(isValidPart(*findField("Bearing"), 41));
    EXPECT_TRUE(isValidPart(*findField("PFLLines"), 4));
    EXPECT_FALSE(isValidPart(*findField("PFLLines"), 5));
    EXPECT_FALSE(isValidPart(*findField("DEDLines"), -2));
}

TEST(FreshnessTracker, ActiveFrozenAndInactive) {
    using std::chrono::milliseconds;
    const FreshnessTracker::TimePoint t0{};
    FreshnessTracker tracker;
    EXPECT_EQ(tracker.freshness(), Freshness::Inactive);
    EXPECT_FALSE(tracker.ageMs(t0).has_value());

    // The arguments are area present, record changed and the time. The result is true when the
    // freshness differs from before. An area's appearance starts the age even though no change is
    // reported with it.
    EXPECT_TRUE(tracker.update(true, false, t0)); // an area appears: active
    EXPECT_EQ(tracker.freshness(), Freshness::Active);
    EXPECT_FALSE(tracker.update(true, false, t0 + milliseconds(2000))); // the threshold itself
    EXPECT_TRUE(tracker.update(true, false, t0 + milliseconds(2001)));
    EXPECT_EQ(tracker.freshness(), Freshness::Frozen);
    // The age is measured from the last change to the time asked for, so it keeps growing between
    // updates.
    EXPECT_EQ(tracker.ageMs(t0 + milliseconds(2500)), std::optional<std::int64_t>(2500));

    EXPECT_TRUE(tracker.update(true, true, t0 + milliseconds(3000))); // it moves again
    EXPECT_EQ(tracker.freshness(), Freshness::Active);
    EXPECT_EQ(tracker.ageMs(t0 + milliseconds(3010)), std::optional<std::int64_t>(10));

    EXPECT_TRUE(tracker.update(false, false, t0 + milliseconds(3100))); // the name is gone
    EXPECT_EQ(tracker.freshness(), Freshness::Inactive);
    EXPECT_FALSE(tracker.ageMs(t0 + milliseconds(3100)).has_value());
    EXPECT_EQ(freshnessWord(Freshness::Frozen), "frozen");
}

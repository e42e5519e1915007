#include "posixsharedmemory.h"
#include "recordfields.h"
#include "recordingreporter.h"
#include "sharedmemorylink.h"
#include "testarea.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace zavrix;
using namespace std::chrono_literals;
using test::TestArea;

namespace {

using test::RecordingReporter;

std::vector<std::byte> recordBytes(RecordLayout layout, float shipNorth, const char* ded) {
    FlightRecord record;
    record.ShipNorth = shipNorth;
    record.NozzlePos2 = 2.5f;
    std::memcpy(record.DEDLines.data(), ded, std::strlen(ded));
    record.Lethality[rwrSlots(layout) - 1] = 0.75f;
    std::vector<std::byte> bytes(recordSize(layout));
    encodeRecord(layout, record, bytes);
    return bytes;
}

class LinkTest : public ::testing::Test {
protected:
    LinkTest()
        : m_name(test::uniqueAreaName())
        , m_source(m_name)
        , m_link(m_state, m_source, m_reporter, [this] { return m_now; }) {
        m_link.setStatusSink([this](bool active) { m_statuses.push_back(active); });
    }

    void advance(std::chrono::milliseconds by) { m_now += by; }

    std::string m_name;
    FlightDataState m_state;
    PosixSharedMemory m_source;
    RecordingReporter m_reporter;
    std::chrono::steady_clock::time_point m_now{};
    SharedMemoryLink m_link;
    std::vector<bool> m_statuses;
};

} // namespace

// Regression: the opening tick set SimActive and left the record zero until the next tick, so
// for one interval clients saw an active simulator with every value zero.
TEST_F(LinkTest, OpensWhenTheAreaAppearsAndCopiesInTheSameTick) {
    int ticksTold = 0;
    m_link.setTickSink([&] { ++ticksTold; });
    EXPECT_EQ(m_link.RefreshTick(0), SharedMemoryLink::TickOutcome::Continue);
    EXPECT_FALSE(m_state.simActive());
    EXPECT_EQ(m_statuses, std::vector<bool>{false});

    TestArea area(m_name, kOpenFalconSize);
    area.write(recordBytes(RecordLayout::OpenFalcon, 42.0f, "HELLO"));

    m_link.RefreshTick(0);
    EXPECT_TRUE(m_state.simActive());
    EXPECT_EQ(m_statuses, (std::vector<bool>{false, true}));
    const FlightRecord& of = m_state.record(MemoryModel::OF);
    EXPECT_EQ(of.ShipNorth, 42.0f) << "the opening tick copies the record";
    EXPECT_EQ(of.NozzlePos2, 0.0f) << "OF has no second engine";
    EXPECT_EQ(of.Lethality[40], 0.75f);
    EXPECT_EQ(std::string(of.DEDLines.data(), 5), "HELLO");

    m_link.RefreshTick(0);
    EXPECT_EQ(m_statuses.size(), 2u) << "the label is set once on becoming active";
    EXPECT_EQ(ticksTold, 3);
    EXPECT_TRUE(m_reporter.reports.empty());
}

TEST_F(LinkTest, OnlyTheSelectedModelsCopyChangesAndOnlyOnTimerZero) {
    TestArea area(m_name, kOpenFalconSize);
    area.write(recordBytes(RecordLayout::OpenFalcon, 1.0f, "A"));
    m_link.RefreshTick(0);
    m_link.RefreshTick(0);
    ASSERT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 1.0f);

    area.write(recordBytes(RecordLayout::Bms2, 2.0f, "B"));
    m_link.RefreshTick(1);
    EXPECT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 1.0f) << "element 1 copies nothing";

    m_state.setMemoryModel(MemoryModel::BMS2);
    m_link.RefreshTick(0);
    EXPECT_EQ(m_state.record(MemoryModel::BMS2).ShipNorth, 2.0f);
    EXPECT_EQ(m_state.record(MemoryModel::BMS2).NozzlePos2, 2.5f);
    EXPECT_EQ(m_state.record(MemoryModel::BMS2).Lethality[20], 0.75f);
    EXPECT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 1.0f) << "OF keeps its last contents";
    EXPECT_EQ(m_state.record(MemoryModel::AF).ShipNorth, 0.0f) << "AF was never filled";
}

TEST_F(LinkTest, FollowsAnAreaTheSimulatorRecreated) {
    auto area = std::make_unique<TestArea>(m_name, kOpenFalconSize);
    area->write(recordBytes(RecordLayout::OpenFalcon, 1.0f, "OLD"));
    m_link.RefreshTick(0);
    m_link.RefreshTick(0);
    ASSERT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 1.0f);

    // The simulator ends: the name goes away, we keep the last data and stay active.
    area.reset();
    advance(1s);
    m_link.RefreshTick(0);
    EXPECT_TRUE(m_state.simActive());
    EXPECT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 1.0f);

    // It starts again with a new area under the same name.
    TestArea fresh(m_name, kOpenFalconSize);
    fresh.write(recordBytes(RecordLayout::OpenFalcon, 7.0f, "NEW"));
    advance(1s);
    m_link.RefreshTick(0);
    EXPECT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 7.0f);
    EXPECT_EQ(m_link.reopenCount(), 1);

    // Later writes to the new area are seen.
    fresh.write(recordBytes(RecordLayout::OpenFalcon, 8.0f, "NEW"));
    m_link.RefreshTick(0);
    EXPECT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 8.0f);
}

TEST_F(LinkTest, AShortAreaLeavesTheCopyAloneUntilItGrows) {
    TestArea area(m_name, kBms2Size); // large enough for BMS2, too short for OF
    area.write(recordBytes(RecordLayout::Bms2, 3.0f, "BMS"));
    m_link.RefreshTick(0);
    ASSERT_TRUE(m_state.simActive());
    m_link.RefreshTick(0);
    EXPECT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 0.0f);

    m_state.setMemoryModel(MemoryModel::BMS2);
    m_link.RefreshTick(0);
    EXPECT_EQ(m_state.record(MemoryModel::BMS2).ShipNorth, 3.0f);

    m_state.setMemoryModel(MemoryModel::OF);
    area.resize(kOpenFalconSize);
    area.write(recordBytes(RecordLayout::OpenFalcon, 4.0f, "OF"));
    advance(1s);
    m_link.RefreshTick(0);
    EXPECT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 4.0f);
    EXPECT_TRUE(m_reporter.reports.empty());
}

TEST_F(LinkTest, AnAreaTruncatedUnderTheViewDoesNotCrash) {
    TestArea area(m_name, kOpenFalconSize);
    area.write(recordBytes(RecordLayout::OpenFalcon, 5.0f, "X"));
    m_link.RefreshTick(0);
    m_link.RefreshTick(0);
    ASSERT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 5.0f);

    area.resize(16); // our mapping still spans 1948 bytes; reading past 16 would fault
    m_link.RefreshTick(0);
    EXPECT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 5.0f) << "the copy keeps its last state";
    EXPECT_TRUE(m_state.simActive());
}

TEST_F(LinkTest, AnEmptyAreaIsNotOpenedYet) {
    TestArea area(m_name, 0);
    m_link.RefreshTick(0);
    EXPECT_FALSE(m_state.simActive());
    area.resize(kOpenFalconSize);
    m_link.RefreshTick(0);
    EXPECT_TRUE(m_state.simActive());
}

TEST_F(LinkTest, TheFifthFailedTickEndsTheProgram) {
    TestArea area(m_name, kOpenFalconSize);
    m_link.RefreshTick(0);
    ASSERT_TRUE(m_state.simActive());

    // A nested event loop inside the report may deliver more ticks; none of them may start.
    m_reporter.whileShowing = [this] {
        EXPECT_EQ(m_link.RefreshTick(0), SharedMemoryLink::TickOutcome::Continue);
    };
    for (int failure = 1; failure <= 5; ++failure) {
        for (int good = 0; good < 3; ++good)
            EXPECT_EQ(m_link.RefreshTick(0), SharedMemoryLink::TickOutcome::Continue);
        m_link.failNextTickForTest(Failure{QStringLiteral("Disk on fire"), 5, {}, {}, 0});
        const auto outcome = m_link.RefreshTick(0);
        EXPECT_EQ(m_link.tickErrorCount(), failure);
        EXPECT_EQ(outcome, failure == 5 ? SharedMemoryLink::TickOutcome::Shutdown
                                        : SharedMemoryLink::TickOutcome::Continue);
    }
    ASSERT_EQ(m_reporter.reports.size(), 5u);
    EXPECT_EQ(m_reporter.reports.back().text,
              QStringLiteral("Error: Disk on fire\rHas Occurred In Zavrix"));
    EXPECT_EQ(m_reporter.reports.back().title, QStringLiteral("Zavrix Error Message"));
}

namespace {
class ThrowingSource : public SharedMemorySource {
public:
    std::unique_ptr<SharedMemoryView> open() override {
        throw FailureError(Failure{QStringLiteral("Bad handle"), 6, QStringLiteral("kernel"),
                                   QStringLiteral("help.hlp"), -3});
    }
};
} // namespace

TEST(LinkOpen, AFailureWhileOpeningReportsAndShutsDown) {
    FlightDataState state;
    ThrowingSource source;
    RecordingReporter reporter;
    SharedMemoryLink link(state, source, reporter);
    EXPECT_EQ(link.RefreshTick(0), SharedMemoryLink::TickOutcome::Shutdown);
    ASSERT_EQ(reporter.reports.size(), 1u);
    EXPECT_EQ(reporter.reports[0].text,
              QStringLiteral("Bad handle\rGenerated by: kernel(6)\rhelp.hlp\r-3"));
    EXPECT_EQ(reporter.reports[0].title, QStringLiteral("Zavrix Error"));
    EXPECT_FALSE(state.simActive());
}

#include "flightdata/busguard.h"
#include "flightdata/posixsharedmemory.h"
#include "flightdata/recordchanges.h"
#include "flightdata/recordfields.h"
#include "flightdata/sharedmemorylink.h"
#include "recordingreporter.h"
#include "testarea.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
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
        , m_link(m_state, m_source, m_reporter, [this] { return m_now.count(); }) {
        QObject::connect(&m_link, &SharedMemoryLink::statusShown, &m_link,
                         [this](bool active) { m_statuses.push_back(active); });
    }

    void advance(std::chrono::milliseconds by) { m_now += by; }

    std::string m_name;
    FlightDataState m_state;
    PosixSharedMemory m_source;
    RecordingReporter m_reporter;
    std::chrono::nanoseconds m_now{}; // on the link's MonotonicClock
    SharedMemoryLink m_link;
    std::vector<bool> m_statuses;
};

} // namespace

// Regression: the opening tick set SimActive and left the record zero until the next tick, so
// for one interval clients saw an active simulator with every value zero.
TEST_F(LinkTest, OpensWhenTheAreaAppearsAndCopiesInTheSameTick) {
    int ticksTold = 0;
    QObject::connect(&m_link, &SharedMemoryLink::tickEnded, &m_link, [&] { ++ticksTold; });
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

// The frames and the bus keep the last area after the simulator quits; the freshness tells
// the truth: inactive while the name is gone, frozen while the area stands still.
TEST_F(LinkTest, FollowsAnAreaTheSimulatorRecreated) {
    RecordChangeDetector detector(m_state, [this] { return m_now.count(); });
    QObject::connect(&m_link, &SharedMemoryLink::tickEnded, &detector,
                     &RecordChangeDetector::update);
    auto area = std::make_unique<TestArea>(m_name, kOpenFalconSize);
    area->write(recordBytes(RecordLayout::OpenFalcon, 1.0f, "OLD"));
    m_link.RefreshTick(0);
    m_link.RefreshTick(0);
    ASSERT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 1.0f);
    EXPECT_EQ(detector.freshness(), Freshness::Active);
    advance(2100ms);
    m_link.RefreshTick(0);
    EXPECT_EQ(detector.freshness(), Freshness::Frozen) << "unchanged for over 2 s";
    EXPECT_EQ(detector.ageMs(), std::optional<std::int64_t>(2100));

    // The simulator ends: the name goes away, we keep the last data and stay active.
    area.reset();
    advance(1s);
    m_link.RefreshTick(0);
    EXPECT_TRUE(m_state.simActive());
    EXPECT_TRUE(m_state.areaNameGone());
    EXPECT_EQ(detector.freshness(), Freshness::Inactive);
    EXPECT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 1.0f);

    // It starts again with a new area under the same name.
    TestArea fresh(m_name, kOpenFalconSize);
    fresh.write(recordBytes(RecordLayout::OpenFalcon, 7.0f, "NEW"));
    advance(1s);
    m_link.RefreshTick(0);
    EXPECT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 7.0f);
    EXPECT_EQ(m_link.reopenCount(), 1);
    EXPECT_FALSE(m_state.areaNameGone());
    EXPECT_EQ(detector.freshness(), Freshness::Active);
    EXPECT_EQ(detector.tick(), 5u);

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

// Regression: a server set to OF reading a BMS2 area looked healthy ("Zavrix", every value
// zero); the shortfall is now part of the state every publisher reads.
TEST_F(LinkTest, AShortAreaIsAShortfallUntilTheModelOrTheAreaFits) {
    EXPECT_EQ(m_state.areaShortfall(), std::nullopt);
    TestArea area(m_name, kBms2Size);
    m_link.RefreshTick(0);
    ASSERT_TRUE(m_state.simActive());
    EXPECT_EQ(m_state.areaShortfall(),
              (AreaShortfall{kBms2Size, kOpenFalconSize, MemoryModel::OF}));

    m_state.setMemoryModel(MemoryModel::BMS2);
    EXPECT_EQ(m_state.areaShortfall(), std::nullopt) << "the model's change shows at once";
    m_state.setMemoryModel(MemoryModel::AF);
    EXPECT_EQ(m_state.areaShortfall(),
              (AreaShortfall{kBms2Size, kOpenFalconSize, MemoryModel::AF}));

    area.resize(kOpenFalconSize);
    advance(1s);
    m_link.RefreshTick(0);
    EXPECT_EQ(m_state.areaShortfall(), std::nullopt) << "the grown area was followed";
    area.resize(16);
    advance(1s);
    m_link.RefreshTick(0);
    EXPECT_EQ(m_state.areaShortfall(), (AreaShortfall{16, kOpenFalconSize, MemoryModel::AF}));

    m_link.release();
    EXPECT_EQ(m_state.areaSize(), std::nullopt);
    EXPECT_EQ(m_state.areaShortfall(), std::nullopt);
}

struct WarningTextCase {
    const char* name;
    AreaShortfall shortfall;
    std::string expected;
};

class AreaWarningText : public ::testing::TestWithParam<WarningTextCase> {};

TEST_P(AreaWarningText, NamesBothSizesAndTheModelThatFits) {
    EXPECT_EQ(areaWarningText(GetParam().shortfall), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AreaWarningText,
    ::testing::Values(
        WarningTextCase{"Bms2AreaReadAsOf",
                        {kBms2Size, kOpenFalconSize, MemoryModel::OF},
                        "the shared memory holds 1320 bytes but the OF record needs 1948; is the "
                        "simulator BMS 2.x? Select that memory model (BMS2). Until then the "
                        "values are not read and stay as they were."},
        WarningTextCase{"LargerThanBms2StillPointsToIt",
                        {1900, kOpenFalconSize, MemoryModel::AF},
                        "the shared memory holds 1900 bytes but the AF record needs 1948; is the "
                        "simulator BMS 2.x? Select that memory model (BMS2). Until then the "
                        "values are not read and stay as they were."},
        WarningTextCase{"NothingFits",
                        {16, kBms2Size, MemoryModel::BMS2},
                        "the shared memory holds 16 bytes but the BMS2 record needs 1320; no "
                        "memory model's record fits in it; is it the simulator's area? Until "
                        "then the values are not read and stay as they were."}),
    [](const auto& info) { return std::string(info.param.name); });

// Regression: the old test shrank the area to 16 bytes, which leaves the record's one page
// mapped, so no SIGBUS was ever raised and the field it checked (at offset 0) was still there.
// Shrinking to 0 faults on the first byte; shrinking in place to a few bytes reads zeros past
// the new end unless the copy checks the area's current size.
class ShrunkAreaTest : public LinkTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ShrunkAreaTest, TheRecordKeepsItsLastContents) {
    TestArea area(m_name, kOpenFalconSize);
    area.write(recordBytes(RecordLayout::OpenFalcon, 5.0f, "X"));
    m_link.RefreshTick(0);
    ASSERT_EQ(m_state.record(MemoryModel::OF).Lethality[40], 0.75f);

    area.resize(GetParam()); // same object, our mapping still spans 1948 bytes
    m_link.RefreshTick(0);
    advance(150ms); // past the stale check too, which maps the shrunk area anew
    m_link.RefreshTick(0);
    m_link.RefreshTick(0);
    const FlightRecord& of = m_state.record(MemoryModel::OF);
    EXPECT_EQ(of.ShipNorth, 5.0f);
    EXPECT_EQ(of.Lethality[40], 0.75f) << "no zeros from past the area's end";
    EXPECT_EQ(of.DEDLines[0], 'X');
    EXPECT_TRUE(m_state.simActive());
    EXPECT_TRUE(m_reporter.reports.empty());

    area.resize(kOpenFalconSize);
    area.write(recordBytes(RecordLayout::OpenFalcon, 6.0f, "Y"));
    advance(150ms);
    m_link.RefreshTick(0);
    m_link.RefreshTick(0);
    EXPECT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 6.0f) << "copies resume at full size";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShrunkAreaTest, ::testing::Values(0, 1, 16, kOpenFalconSize - 1));

// The guard alone, for the race the size check cannot close: a copy from a page past the end of
// its file. The process must survive it in the optimised build (it did not: the compiler
// dropped the store of the jump target).
TEST(BusErrorGuard, AFaultingCopyFailsInsteadOfEndingTheProcess) {
    TestArea area(test::uniqueAreaName(), 8192);
    const int fd = ::shm_open(area.name().c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* base = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(base, MAP_FAILED);
    std::array<std::byte, 8192> out{};
    EXPECT_TRUE(copyGuardedAgainstBusError(out.data(), base, out.size()));
    area.resize(0);
    for (int round = 0; round < 3; ++round)
        EXPECT_FALSE(copyGuardedAgainstBusError(out.data(), base, out.size()));
    ::munmap(base, 8192);
}

// Any local user can put something other than an area at the simulator's name. Opening a FIFO
// for reading waits for a writer for ever, which froze the server; a link could point the
// server at any file.
class NotAnAreaTest
    : public LinkTest,
      public ::testing::WithParamInterface<std::function<void(const std::string&)>> {};

TEST_P(NotAnAreaTest, IsTreatedAsNotThereWithoutBlocking) {
    const std::string path = "/dev/shm" + m_name;
    GetParam()(path);
    m_link.RefreshTick(0);
    EXPECT_FALSE(m_state.simActive());
    m_link.RefreshTick(0);
    EXPECT_FALSE(m_state.simActive());
    ::unlink(path.c_str());
    ::rmdir(path.c_str());

    TestArea area(m_name, kOpenFalconSize);
    m_link.RefreshTick(0);
    EXPECT_TRUE(m_state.simActive()) << "a real area is opened once it appears";
}

TEST_P(NotAnAreaTest, ReplacingTheLiveAreaKeepsTheLastOne) {
    TestArea area(m_name, kOpenFalconSize);
    area.write(recordBytes(RecordLayout::OpenFalcon, 9.0f, "Z"));
    m_link.RefreshTick(0);
    ASSERT_TRUE(m_state.simActive());

    const std::string path = "/dev/shm" + m_name;
    ::unlink(path.c_str());
    GetParam()(path);
    advance(150ms); // the stale check opens the name again
    m_link.RefreshTick(0);
    EXPECT_TRUE(m_state.simActive());
    EXPECT_EQ(m_state.record(MemoryModel::OF).ShipNorth, 9.0f);
    EXPECT_EQ(m_link.reopenCount(), 0);
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
}

void makeFifo(const std::string& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}
void makeDirectory(const std::string& path) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
}
void makeLinkToAnArea(const std::string& path) {
    // A link to a perfectly good area elsewhere: still not followed.
    static TestArea target(test::uniqueAreaName(), kOpenFalconSize);
    ASSERT_EQ(::symlink(("/dev/shm" + target.name()).c_str(), path.c_str()), 0);
}
std::string kindName(const ::testing::TestParamInfo<NotAnAreaTest::ParamType>& info) {
    static const std::array<const char*, 3> names{"Fifo", "Directory", "SymbolicLink"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotAnAreaTest,
                         ::testing::Values(&makeFifo, &makeDirectory, &makeLinkToAnArea), kindName);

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

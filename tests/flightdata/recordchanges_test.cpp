/*
 * Checks which changes a RecordChangeDetector hands out when FlightDataState is altered between
 * calls to update(). Each test writes to the state, calls update() once and compares the returned
 * changes, and often also what the signals told. The fixture uses up the first update, which lists
 * everything, so that later ones hold only what a test changed. Fields are named by their index in
 * kRecordFields, with -1 in place of an element number for single values and text.
 */
#include "flightdata/recordchanges.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

using namespace zavrix;

namespace {

// The distance from the start of the table is the index. The name must be in the table, as the
// result of the search is not checked.
int fieldIndex(std::string_view name) {
    return static_cast<int>(findField(name) - kRecordFields.data());
}

class ChangesTest : public ::testing::Test {
protected:
    ChangesTest() {
        // Counts the hand-outs and copies their values, so a test can compare what listeners were
        // told with what update() returned.
        QObject::connect(&m_detector, &RecordChangeDetector::changed, &m_detector,
                         [this](const RecordChanges& changes) {
                             ++m_told;
                             m_lastTold = changes.values;
                         });
        QObject::connect(&m_detector, &RecordChangeDetector::stillTick, &m_detector,
                         [this](std::uint64_t tick) { m_stillTicks.push_back(tick); });
        m_detector.update(); // the first hand-out: everything
        m_told = 0;
    }
    // Follows the selected model, so after setMemoryModel() the tests write to the new model's
    // record.
    FlightRecord& record() { return m_state.record(m_state.memoryModel()); }

    // Must stay above the detector, which is built from it.
    FlightDataState m_state;
    RecordChangeDetector m_detector{m_state};
    int m_told = 0;
    std::vector<ValueRef> m_lastTold;
    std::vector<std::uint64_t> m_stillTicks;
};

} // namespace

TEST_F(ChangesTest, TheFirstHandOutAndAModelChangeListEveryValueOfTheLayout) {
    RecordChangeDetector fresh(m_state);
    const RecordChanges& first = fresh.update();
    EXPECT_TRUE(first.whole());
    EXPECT_EQ(first.values, RecordChangeDetector::allValues(RecordLayout::OpenFalcon));
    EXPECT_EQ(first.fields.size(), 81u) << "OF lacks the four second-engine fields";

    // The fixture's detector is past its first hand-out, so a whole list here can only come from
    // the change of model.
    m_state.setMemoryModel(MemoryModel::BMS2);
    const RecordChanges& switched = m_detector.update();
    EXPECT_TRUE(switched.whole() && switched.modelChanged);
    EXPECT_EQ(switched.values, RecordChangeDetector::allValues(RecordLayout::Bms2));
    EXPECT_EQ(m_told, 1);
}

TEST_F(ChangesTest, OnlyValuesWhoseBitsChangedAreListed) {
    // The fixture's constructor made the first update, so this one is tick 2.
    EXPECT_TRUE(m_detector.update().empty());
    EXPECT_EQ(m_told, 0) << "nothing changed, nobody is told";
    // Only that the tick passed: held-back values settle on it.
    EXPECT_EQ(m_stillTicks, (std::vector<std::uint64_t>{2}));

    const float nan = std::bit_cast<float>(0x7fc00001u);
    record().KIAS = nan;
    record().Roll = -0.0f; // == +0.0f, but other bits
    record().Bearing[40] = 1.0f;
    record().NozzlePos2 = 7.0f; // OF lacks it: never published
    record().DEDLines[129] = 'x';
    const RecordChanges& changes = m_detector.update();
    // The list follows the order of the field table, not the order of the writes above. One
    // changed character lists DEDLines once as a whole, while Bearing is listed by its slot.
    const std::vector<ValueRef> expected{{fieldIndex("Roll"), -1},
                                         {fieldIndex("KIAS"), -1},
                                         {fieldIndex("DEDLines"), -1},
                                         {fieldIndex("Bearing"), 40}};
    EXPECT_EQ(changes.values, expected);
    EXPECT_EQ(changes.fields, (std::vector<int>{fieldIndex("Roll"), fieldIndex("KIAS"),
                                                fieldIndex("DEDLines"), fieldIndex("Bearing")}));
    EXPECT_FALSE(changes.whole());
    EXPECT_EQ(m_lastTold, expected);

    // Compared as floats, a NaN would differ from itself and be reported on every tick; equal bits
    // mean no change.
    record().KIAS = std::bit_cast<float>(0x7fc00001u); // the same NaN again
    EXPECT_TRUE(m_detector.update().empty());
    record().KIAS = std::bit_cast<float>(0x7fc00002u); // another payload
    EXPECT_EQ(m_detector.update().values, (std::vector<ValueRef>{{fieldIndex("KIAS"), -1}}));
}

TEST_F(ChangesTest, SimActiveAndResetAreReported) {
    m_state.setSimActive(true);
    const RecordChanges& changes = m_detector.update();
    EXPECT_TRUE(changes.simActiveChanged);
    EXPECT_TRUE(changes.values.empty());
    EXPECT_EQ(m_told, 1);

    // After a reset the next update lists everything again, although no value has changed.
    m_detector.reset();
    EXPECT_TRUE(m_detector.update().whole());
}

TEST_F(ChangesTest, AShortfallIsToldWhenItBeginsChangesAndEnds) {
    // The state still selects OF, whose record needs 1948 bytes, and this area has 1320.
    m_state.setAreaSize(kBms2Size);
    EXPECT_TRUE(m_detector.update().areaWarningChanged);
    EXPECT_EQ(m_told, 1);
    EXPECT_TRUE(m_detector.update().empty()) << "the same shortfall is not told twice";
    m_state.setMemoryModel(MemoryModel::AF); // the same sizes, another model
    EXPECT_TRUE(m_detector.update().areaWarningChanged);
    m_state.setMemoryModel(MemoryModel::BMS2);
    EXPECT_TRUE(m_detector.update().areaWarningChanged);
    m_state.setAreaSize(16);
    EXPECT_TRUE(m_detector.update().areaWarningChanged);
    m_state.setAreaSize(std::nullopt);
    EXPECT_TRUE(m_detector.update().areaWarningChanged);
    // One each for the shortfall beginning under OF, moving to AF, ending with BMS2, beginning
    // again at 16 bytes and ending when the size is unknown.
    EXPECT_EQ(m_told, 5);
}

TEST_F(ChangesTest, Bms2ArraysEndAtSlot20) {
    m_state.setMemoryModel(MemoryModel::BMS2);
    // Uses up the full list that the change of model causes, so the next update holds only the
    // writes below.
    m_detector.update();
    record().Lethality[20] = 1.0f;
    record().Lethality[21] = 1.0f; // past the BMS2 arrays
    EXPECT_EQ(m_detector.update().values, (std::vector<ValueRef>{{fieldIndex("Lethality"), 20}}));
}

// The web service's history ring: exact values, a fixed bound, and the query it answers.

#include "flightdata/recordchanges.h"
#include "jsoncheck.h"
#include "web/fieldhistory.h"
#include "web/webservice.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

using namespace zavrix;
using namespace zavrix::test;

namespace {

// The index is the distance of the field's entry from the start of kRecordFields, so the name must
// be one the table holds.
int fieldIndex(std::string_view name) {
    return static_cast<int>(findField(name) - kRecordFields.data());
}

// Runs a query the way a client would see it: names become table indexes, and the answer is parsed
// back from its JSON text. nowMs is passed in, so the window does not depend on the real clock.
RawJson historyOf(const FieldHistory& history, const std::vector<std::string_view>& names,
                  int seconds, std::int64_t nowMs, MemoryModel model = MemoryModel::OF) {
    std::vector<int> fields;
    for (const std::string_view name : names)
        fields.push_back(fieldIndex(name));
    return RawJsonReader::parse(history.json(fields, model, seconds, nowMs).toStdString());
}

// RawJson keeps a number as its text, so the times are converted here to compare them as 64-bit
// integers.
std::vector<std::int64_t> timesOf(const RawJson& json) {
    std::vector<std::int64_t> times;
    for (const RawJson& t : json.find("t")->items)
        times.push_back(std::stoll(t.number));
    return times;
}

TEST(FieldHistory, ReadsBackEveryValueBitForBit) {
    // A plain == could not check these values: a NaN equals nothing, itself included, and -0.0
    // equals 0.0. Two NaNs with different sign and payload show that the bits themselves must
    // survive the ring and the JSON.
    const std::vector<float> singles{0.1f,
                                     -0.0f,
                                     std::numeric_limits<float>::denorm_min(),
                                     std::numeric_limits<float>::infinity(),
                                     std::bit_cast<float>(0x7fc00001u),
                                     std::bit_cast<float>(0xffc00000u),
                                     3.4028235e38f,
                                     -1.1754944e-38f};
    const std::vector<std::int32_t> longs{std::numeric_limits<std::int32_t>::min(), -1, 0,
                                          std::numeric_limits<std::int32_t>::max()};
    FieldHistory history;
    FlightRecord record{};
    for (std::size_t i = 0; i < singles.size(); ++i) {
        record.KIAS = singles[i];
        // Four integers serve eight ticks by wrapping round: tick 5 takes longs[1], which is -1.
        // The check below uses the same index.
        record.LightBits = longs[i % longs.size()];
        // Ticks 100 ms apart are further from each other than the 20 ms sample period, so none is
        // merged and eight samples come back, at 1000 to 1700.
        history.record(record, 1000 + static_cast<std::int64_t>(i) * 100);
    }
    const RawJson json = historyOf(history, {"KIAS", "LightBits"}, 60, 2000);
    EXPECT_EQ(json.find("model")->string, U"OF");
    EXPECT_EQ(json.find("now")->number, "2000");
    ASSERT_EQ(timesOf(json).size(), singles.size());
    for (std::size_t i = 0; i < singles.size(); ++i) {
        EXPECT_EQ(timesOf(json)[i], 1000 + static_cast<std::int64_t>(i) * 100);
        expectSingle(json.find("KIAS")->items[i], singles[i], "KIAS " + std::to_string(i));
        expectLong(json.find("LightBits")->items[i], longs[i % longs.size()],
                   "LightBits " + std::to_string(i));
    }
}

TEST(FieldHistory, NeverHoldsMoreThanItsCapacityAndDropsTheOldest) {
    const HistoryLimits limits{1000, 10}; // 1 s at 100 Hz: 100 slots
    FieldHistory history(limits);
    ASSERT_EQ(history.capacity(), 100u);
    FlightRecord record{};
    // The ring is overrun more than ten times. The last tick, 1049, falls at 10490 ms; with 100
    // slots the oldest one left is tick 950, at 9500 ms. The size is checked at every step, so
    // that a brief overshoot would show too.
    for (int i = 0; i < 1050; ++i) {
        record.KIAS = static_cast<float>(i);
        history.record(record, i * 10);
        ASSERT_LE(history.size(), 100u);
    }
    EXPECT_EQ(history.size(), 100u);
    // One second back from 10490 reaches 9490, the time of tick 949, which is no longer held. The
    // window therefore takes in the whole ring, and front and back are its true ends.
    const RawJson json = historyOf(history, {"KIAS"}, 1, 10490);
    const std::vector<std::int64_t> times = timesOf(json);
    ASSERT_EQ(times.size(), 100u);
    EXPECT_EQ(times.front(), 9500);
    EXPECT_EQ(times.back(), 10490);
    expectSingle(json.find("KIAS")->items.front(), 950.0f, "oldest");
    expectSingle(json.find("KIAS")->items.back(), 1049.0f, "newest");
    // Each slot costs one 64-bit time and four bytes for every number field, whether or not a
    // query ever asks for that field.
    EXPECT_EQ(history.fullBytes(),
              100 * (sizeof(std::int64_t) + 4 * FieldHistory::numberFieldCount()));
}

// The service refuses an answer over maxAnswerValues before building it: the count is what
// the JSON would hold, times included, and every number field over a minute at 50 Hz fits.
TEST(FieldHistory, CountsTheValuesAnAnswerWouldHold) {
    // Fifty ticks 20 ms apart run from 1000 to 1980 ms, one per sample period, and all lie inside
    // the 60 s window that ends at 2000.
    FieldHistory history;
    FlightRecord record{};
    for (int i = 0; i < 50; ++i) {
        record.KIAS = static_cast<float>(i);
        history.record(record, 1000 + i * 20);
    }
    std::vector<int> fields;
    for (const std::string_view name : {"KIAS", "LightBits"})
        fields.push_back(fieldIndex(name));
    const QByteArray json = history.json(fields, MemoryModel::OF, 60, 2000);
    const RawJson parsed = RawJsonReader::parse(json.toStdString());
    // The predicted count is held against the arrays really written, then against the fixed
    // figure: 50 times, 50 KIAS and 50 LightBits values make 150. Without the second check, two
    // equally wrong counts could agree.
    EXPECT_EQ(history.answerValues(fields, MemoryModel::OF, 60, 2000),
              parsed.find("t")->items.size() + parsed.find("KIAS")->items.size() +
                  parsed.find("LightBits")->items.size());
    EXPECT_EQ(history.answerValues(fields, MemoryModel::OF, 60, 2000), 150u);
    // A minute at 50 Hz is 3000 samples, and the added one stands for the time that goes with each
    // sample's values.
    EXPECT_GE(HistoryLimits{}.maxAnswerValues, 3000 * (FieldHistory::numberFieldCount() + 1));
}

TEST(FieldHistory, TicksFasterThanTheSamplePeriodShareOneSampleWithTheLatestValues) {
    FieldHistory history; // 20 ms samples
    FlightRecord record{};
    // 4000 is a multiple of 20 and the last tick falls at 4019, so all twenty lie within a single
    // period.
    for (int i = 0; i < 20; ++i) { // 1 ms apart: one sample period
        record.KIAS = static_cast<float>(i);
        history.record(record, 4000 + i);
    }
    EXPECT_EQ(history.size(), 1u);
    const RawJson json = historyOf(history, {"KIAS"}, 60, 5000);
    // The shared sample carries the time of its latest tick as well as its values: 4019, not 4000.
    ASSERT_EQ(timesOf(json), std::vector<std::int64_t>{4019});
    expectSingle(json.find("KIAS")->items.front(), 19.0f, "latest wins");
}

TEST(FieldHistory, AnswersOnlyTheAskedWindowAndTheModelsFields) {
    FieldHistory history;
    FlightRecord record{};
    for (int s = 0; s < 10; ++s) {
        record.RPM2 = static_cast<float>(s);
        history.record(record, s * 1000);
    }
    // The window is open at its older end: three seconds back from 9000 is 6000, and the sample at
    // exactly 6000 is left out.
    const RawJson lastThree = historyOf(history, {"KIAS"}, 3, 9000);
    EXPECT_EQ(timesOf(lastThree), (std::vector<std::int64_t>{7000, 8000, 9000}));
    // RPM2 is only in the BMS2 record.
    EXPECT_EQ(historyOf(history, {"RPM2"}, 60, 9000).find("RPM2"), nullptr);
    // The same ring answers for another model: the model given with the query decides which fields
    // appear, not anything stored with the samples. Two seconds leave the samples at 8000 and
    // 9000, so item 1 holds 9.
    const RawJson bms2 = historyOf(history, {"RPM2"}, 2, 9000, MemoryModel::BMS2);
    ASSERT_NE(bms2.find("RPM2"), nullptr);
    ASSERT_EQ(bms2.find("RPM2")->items.size(), 2u);
    expectSingle(bms2.find("RPM2")->items[1], 9.0f, "RPM2");
    // After clear() a query still gets an answer with a "t" array, only an empty one; timesOf()
    // relies on that array being there.
    history.clear();
    EXPECT_EQ(history.size(), 0u);
    EXPECT_TRUE(timesOf(historyOf(history, {"KIAS"}, 60, 9000)).empty());
}

struct QueryCase {
    const char* query;
    // Only a part of the reason has to match, so the rest of the message may be reworded freely.
    const char* failure; // nullptr: accepted
};

class HistoryQueryText : public testing::TestWithParam<QueryCase> {};

TEST_P(HistoryQueryText, IsAcceptedOrRefusedWithItsReason) {
    const Parsed<HistoryQuery> parsed = parseHistoryQuery(QString::fromLatin1(GetParam().query));
    if (GetParam().failure == nullptr) {
        EXPECT_TRUE(parsed) << parsed.reason().toStdString();
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.reason().contains(QString::fromLatin1(GetParam().failure)))
            << parsed.reason().toStdString();
    }
}

// The seconds are tried on both sides of the range: 600 passes, 0 and 601 do not. "1e2" is refused
// although it equals 100, so only plain digits count. Field names are case-sensitive, and text and
// array fields are turned down because the history holds single numbers. An empty query is refused
// here, since a history needs at least one field.
INSTANTIATE_TEST_SUITE_P(Cases, HistoryQueryText,
                         testing::Values(QueryCase{"fields=KIAS", nullptr},
                                         QueryCase{"fields=KIAS,Alpha&seconds=600", nullptr},
                                         QueryCase{"seconds=1&fields=LightBits", nullptr},
                                         QueryCase{"", "name the fields"},
                                         QueryCase{"fields=", "name the fields"},
                                         QueryCase{"fields=Kias", "unknown field \"Kias\""},
                                         QueryCase{"fields=DEDLines", "not a number field"},
                                         QueryCase{"fields=Bearing", "not a number field"},
                                         QueryCase{"fields=KIAS&seconds=0", "from 1 to 600"},
                                         QueryCase{"fields=KIAS&seconds=601", "from 1 to 600"},
                                         QueryCase{"fields=KIAS&seconds=-5", "from 1 to 600"},
                                         QueryCase{"fields=KIAS&seconds=1e2", "from 1 to 600"},
                                         QueryCase{"fields=KIAS&fields=Alpha", "given twice"},
                                         QueryCase{"fields=KIAS&hz=5", "unknown option \"hz\""},
                                         QueryCase{"fields", "has no value"}));

// A repeated name inside one list is dropped without an error, unlike a repeated "fields" option,
// which is refused. Leaving out the seconds gives 60.
TEST(HistoryQueryText, NamesEachFieldOnce) {
    const Parsed<HistoryQuery> parsed = parseHistoryQuery(QStringLiteral("fields=KIAS,KIAS,Alpha"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->fields, (std::vector<int>{fieldIndex("KIAS"), fieldIndex("Alpha")}));
    EXPECT_EQ(parsed->seconds, 60);
}

} // namespace

namespace {

// The service takes a sample for each tick that moved a value while the simulator runs, none
// for a tick that only said something about the simulator: a paused flight must not push the
// flight out of the ring.
TEST(WebServiceHistory, SamplesTicksThatMovedValuesOnly) {
    FlightDataState state;
    state.setSimActive(true);
    std::int64_t now = 1000;
    WebStatus sources;
    // The service reads its time through this function. It refers to the local variable, so each
    // step of now below is what the next publish() sees.
    sources.wallClockMs = [&now] { return now; };
    WebService web(state, sources);
    RecordChanges moved;
    // A tick that moved a value names the field and the value within it; the state-only tick
    // further down leaves both lists empty.
    moved.fields = {fieldIndex("KIAS")};
    moved.values = {ValueRef{fieldIndex("KIAS"), 0}};
    RecordChanges stateOnly;
    stateOnly.simActiveChanged = true;
    // Each round publishes two ticks 100 ms apart, too far from each other to share a 20 ms
    // sample. If the state-only ticks were sampled as well, the ring would hold ten instead of
    // five.
    for (int i = 0; i < 5; ++i) {
        state.record(MemoryModel::OF).KIAS = static_cast<float>(i);
        now += 100;
        web.publish(moved);
        now += 100;
        web.publish(stateOnly);
    }
    EXPECT_EQ(web.history().size(), 5u);
    // Without a simulator the record is no flight: nothing is sampled.
    state.setSimActive(false);
    // The clock moves on first, so a sample wrongly taken here would get a slot of its own and
    // raise the size to 6 rather than merge unseen into the last one.
    now += 100;
    web.publish(moved);
    EXPECT_EQ(web.history().size(), 5u);
}

} // namespace

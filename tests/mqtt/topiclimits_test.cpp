// Deadbands, rates and the settle rule on the MQTT topics; BASE/tick, BASE/state and
// BASE/warning; the options that set the limits. Through TopicPublisher with a recording sink and
// a clock the test drives.

#include "app/serveroptions.h"
#include "mqtt/topicpublisher.h"
#include "mqtt/valuelimits.h"
#include "recordingsink.h"
#include "textlist.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <bit>
#include <limits>

using namespace zavrix;

namespace {

// Drives a TopicPublisher through sequences of refresh ticks on a hand-moved clock and checks
// which MQTT messages go out, at which millisecond and with which payload; later tests check how
// the command line and the settings file become limits or an error text. Harness shares one
// FlightDataState between the change detector and the publisher. A test writes into the record,
// tickAt() runs the wake-ups that are due and then the detector, the detector's signals reach the
// publisher, and its messages end in the RecordingSink stamped with the same clock. Times given to
// a Harness must not go down, because runUntil() sets the clock to whatever it gets.
constexpr std::int64_t kMs = 1'000'000;

// Position of a field in kRecordFields, the key that the maps in ValueLimits use.
int fieldIndex(std::string_view name) {
    // Pointer subtraction, so it means something only for a name findField() locates in the table;
    // pass names of existing fields only.
    return static_cast<int>(findField(name) - kRecordFields.data());
}

// A publisher and a change detector on one clock that the test moves; wake-ups run as
// MqttPublisher's timer runs them.
class Harness {
public:
    // The publisher and the detector each get a clock that reads m_nowNs, so moving that one
    // number moves both.
    explicit Harness(const ValueLimits& limits, const QString& instanceId = {})
        : publisher(
              state, sink, QStringLiteral("z"), [] { return QByteArray("{}"); }, instanceId, limits,
              clock())
        , changes(state, clock()) {
        // Set before the first message: sentTo() pairs sent[i] with sentAtNs[i], and the sink
        // fills the second list only while it has a clock.
        sink.clockNs = &m_nowNs;
        // Tests start with an active simulator; one that needs the inactive state switches it off
        // again before its first tick.
        state.setSimActive(true);
        // The detector is also the context object, so the connection ends with it. It is destroyed
        // before the publisher, which the lambda uses.
        QObject::connect(
            &changes, &RecordChangeDetector::changed, &changes,
            [this](const RecordChanges& changed) { publisher.recordChanged(changed); });
        // Passes tick numbers on without a set of changes, so a value that settles later can still
        // be published with the newest tick number.
        QObject::connect(&changes, &RecordChangeDetector::stillTick, &changes,
                         [this](std::uint64_t tick) { publisher.stillTick(tick); });
    }

    // Every wake-up the publisher asks for up to `ns`, then the clock stands at `ns`.
    void runUntil(std::int64_t ns) {
        // The bound ends the loop if a wake-up stays due however often publishDue() runs; the test
        // then fails on its expectations instead of hanging.
        for (int guard = 0; guard < 100000; ++guard) {
            // Asked anew on each round, since publishDue() can change what is due next. A wake-up
            // at exactly `ns` still runs.
            const std::optional<std::int64_t> wake = publisher.nextWakeNs();
            if (!wake || *wake > ns)
                break;
            // An overdue wake-up runs at the present time; taking its own time would move the
            // clock back.
            m_nowNs = std::max(m_nowNs, *wake);
            publisher.publishDue();
        }
        // Moves the clock on even when no wake-up was due, so that a tick or message that follows
        // is stamped with `ns`.
        m_nowNs = ns;
    }
    // A refresh tick at `ns`.
    void tickAt(std::int64_t ns) {
        // Wake-ups due up to and including `ns` run before the tick. A record changed before this
        // call is already visible to them, which is why some tests call runUntil() themselves
        // first.
        runUntil(ns);
        changes.update();
    }
    // Writable access to the OF record. Writing here sends nothing by itself; the detector looks
    // at the record in the next tickAt().
    FlightRecord& record() { return state.record(MemoryModel::OF); }

    // What went to one topic from message `from` on: (ms, payload).
    std::vector<std::pair<std::int64_t, std::string>> sentTo(const std::string& topic,
                                                             std::size_t from = 0) const {
        std::vector<std::pair<std::int64_t, std::string>> out;
        // `from` is an index into all messages, not into those of this topic, so a caller can pass
        // the size of sink.sent noted earlier.
        for (std::size_t i = from; i < sink.sent.size(); ++i) {
            if (sink.sent[i].first == topic)
                out.emplace_back(sink.sentAtNs[i] / kMs, sink.sent[i].second);
        }
        return out;
    }

    // Declared ahead of the publisher and the detector, which are constructed with references to
    // it; members are built in order of declaration.
    FlightDataState state;
    test::RecordingSink sink;

private:
    // The clock holds `this`, so a Harness has to stay where it was constructed; a copy's clock
    // would go on reading the first object's time.
    MonotonicClock clock() {
        return [this] { return m_nowNs; };
    }
    std::int64_t m_nowNs = 0;

public:
    // These two stand below m_nowNs on purpose: their constructors receive the clock, and the
    // number behind it must be initialised by then.
    TopicPublisher publisher;
    RecordChangeDetector changes;
};

// Builds limits through the same parsers the options use. An empty text skips its parser and
// leaves that kind of limit at its default.
ValueLimits limitsOf(const char* deadbands, const char* rates) {
    ValueLimits limits;
    if (*deadbands)
        limits.merge(parseDeadbands(QString::fromLatin1(deadbands)).value());
    if (*rates)
        limits.merge(parseRates(QString::fromLatin1(rates)).value());
    return limits;
}

// Two NaNs that differ only in their lowest bit. Comparing with == can't tell a repeated NaN from
// a new one, as NaN equals nothing, so the exact bits are what these cases turn on.
const float kNaN = std::bit_cast<float>(0x7fc00000u);
const float kOtherNaN = std::bit_cast<float>(0x7fc00001u);
const float kInf = std::numeric_limits<float>::infinity();

// The KIAS value to write at a given millisecond, just before that moment's tick.
struct Step {
    std::int64_t ms;
    float kias;
};

// One row of the table: limits as option text, the values fed in, and the full list of messages
// expected on z/KIAS. The name becomes part of the test's name, so it has to be unique and made of
// letters and digits.
struct LimitCase {
    const char* name;
    const char* deadbands;
    const char* rates;
    std::vector<Step> steps;                                    // a refresh tick after each
    std::vector<std::pair<std::int64_t, std::string>> expected; // z/KIAS: (ms, payload)
};

// GoogleTest finds this by argument-dependent lookup and shows the name in a failure in place of
// the struct's raw bytes.
void PrintTo(const LimitCase& limitCase, std::ostream* out) {
    *out << limitCase.name;
}

// Both ends are included, so `ticks` of 10 gives 11 steps. ramp(0.125f, 25, 20) runs from 0 at 0
// ms to 3.125 at 500 ms.
std::vector<Step> ramp(float perTick, int ticks, std::int64_t tickMs) {
    std::vector<Step> steps;
    for (int k = 0; k <= ticks; ++k)
        steps.push_back({k * tickMs, perTick * static_cast<float>(k)});
    return steps;
}

class TopicLimits : public testing::TestWithParam<LimitCase> {};

// Feeds the steps, then 3 s of unchanged ticks, longer than any settle time or period in the
// table, so a late message, wanted or not, shows up in the list.
TEST_P(TopicLimits, KiasReachesTheBrokerAsTheLimitsSay) {
    const LimitCase& c = GetParam();
    Harness harness(limitsOf(c.deadbands, c.rates));
    for (const Step& step : c.steps) {
        // With 10 updates a second the wake-up at 100 ms must send 4, the value of the tick at 80
        // ms. Were the record written first, it would already hold the 5 of the tick at 100 ms.
        harness.runUntil(step.ms * kMs); // the timer's looks come before the tick's record
        harness.record().KIAS = step.kias;
        harness.tickAt(step.ms * kMs);
    }
    // The ticks go on, changing nothing.
    for (std::int64_t ms = c.steps.back().ms + 20; ms <= c.steps.back().ms + 3000; ms += 20)
        harness.tickAt(ms * kMs);
    EXPECT_EQ(harness.sentTo("z/KIAS"), c.expected);
    // An idle publisher must ask for no wake-up; one left over would keep a timer running for
    // nothing.
    EXPECT_FALSE(harness.publisher.nextWakeNs()) << "nothing left to settle";
}

// Expected times follow from the limits. A band must be exceeded, not just reached: the creep
// stands at exactly 1 after 8 ticks and goes out at 1.125 after 9. A rate of 20 gives a period of
// 50 ms, so 0.5 written at 20 ms settles at 70 ms. Without a rate, the 7 written at 120 ms, inside
// its huge band, settles 500 ms later at 620 ms.
INSTANTIATE_TEST_SUITE_P(
    Mqtt, TopicLimits,
    testing::Values(
        LimitCase{"NoLimitsEveryChange",
                  "",
                  "",
                  {{0, 1.0f}, {20, 1.25f}, {40, 1.25f}, {60, 2.0f}},
                  {{0, "1"}, {20, "1.25"}, {60, "2"}}},
        // Compared with what the broker got, not with the tick before: a creep of 0.125 a
        // tick passes a band of 1 every 9 ticks, and the exact value follows 500 ms after the
        // last move.
        LimitCase{"DeadbandCreepGoesOutPastTheBandAndSettlesExact",
                  "KIAS=1",
                  "",
                  ramp(0.125f, 25, 20),
                  {{0, "0"}, {180, "1.125"}, {360, "2.25"}, {1000, "3.125"}}},
        LimitCase{"RateSendsTheNewestOncePerPeriod",
                  "",
                  "10",
                  ramp(1.0f, 10, 20),
                  {{0, "0"}, {100, "4"}, {200, "9"}, {300, "10"}}},
        LimitCase{"SlowTreeRate", "", "5", ramp(1.0f, 10, 20), {{0, "0"}, {200, "9"}, {400, "10"}}},
        LimitCase{"FieldRateOverTheTreeRate",
                  "",
                  "5,KIAS=10",
                  ramp(1.0f, 10, 20),
                  {{0, "0"}, {100, "4"}, {200, "9"}, {300, "10"}}},
        // With a rate the settle time is one period.
        LimitCase{"DeadbandWithARateSettlesWithinOnePeriod",
                  "KIAS=1",
                  "20",
                  {{0, 0.0f}, {20, 0.5f}},
                  {{0, "0"}, {70, "0.5"}}},
        LimitCase{"NaNAndInfinitiesPassAnyBand",
                  "KIAS=1e30",
                  "",
                  {{0, kNaN},
                   {20, kNaN},
                   {40, kOtherNaN},
                   {60, 5.0f},
                   {80, kInf},
                   {100, 6.0f},
                   {120, 7.0f}},
                  {{0, "NaN(0x7fc00000)"},
                   {40, "NaN(0x7fc00001)"},
                   {60, "5"},
                   {80, "Infinity"},
                   {100, "6"},
                   {620, "7"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks order across topics: the values of a batch, then z/json, then z/tick. A tick whose
// changes all stay inside their bands sends none of the three.
TEST(TopicPublisher, TickFollowsEachBatchOfValuesAndNothingGoesWhenAllIsHeldBack) {
    Harness harness(limitsOf("KIAS=10", ""));
    harness.tickAt(0);
    // Stops the test here when too little was sent; size() - 2 below would otherwise wrap round to
    // a huge index.
    ASSERT_GE(harness.sink.sent.size(), 2u);
    EXPECT_EQ(harness.sink.sent[harness.sink.sent.size() - 2].first, "z/json");
    EXPECT_EQ(harness.sink.sent.back(), (std::pair<std::string, std::string>{"z/tick", "1"}));

    using Messages = std::vector<std::pair<std::string, std::string>>;
    // Copies the messages from an index on; an index stays valid while the vector grows, an
    // iterator might not.
    const auto sentFrom = [&](std::size_t from) {
        return Messages(harness.sink.sent.begin() + static_cast<std::ptrdiff_t>(from),
                        harness.sink.sent.end());
    };
    // Only RPM and slot 3 of Bearing changed, so just these two values go out, the array slot
    // under its own topic.
    std::size_t before = harness.sink.sent.size();
    harness.record().RPM = 50.0f;
    harness.record().Bearing[3] = 2.0f;
    harness.tickAt(20 * kMs);
    EXPECT_EQ(sentFrom(before),
              (Messages{{"z/RPM", "50"}, {"z/Bearing/3", "2"}, {"z/json", "{}"}, {"z/tick", "2"}}));

    // KIAS moves from 0 to 6 within its band of 10.
    before = harness.sink.sent.size();
    harness.record().KIAS = 6.0f; // inside its band
    harness.tickAt(40 * kMs);
    EXPECT_TRUE(sentFrom(before).empty());
    harness.tickAt(60 * kMs); // nothing changed: it has stopped
    // Settled: the exact value, with the number of the tick it comes from.
    harness.runUntil(600 * kMs);
    // The ticks at 0, 20, 40 and 60 ms are numbers 1 to 4. KIAS changed in tick 3, but tick 4 has
    // run since and the value still holds there, so 4 goes out.
    EXPECT_EQ(sentFrom(before), (Messages{{"z/KIAS", "6"}, {"z/json", "{}"}, {"z/tick", "4"}}));
}

// Walks through the changes of state and warning on one timeline, then compares both topics as
// whole lists, so a repeated or missing message fails too.
TEST(TopicPublisher, StateIsTheFreshnessWordAndWarningTheSentence) {
    Harness harness({}, QStringLiteral("zavrix-pi-42"));
    harness.state.setSimActive(false);
    harness.publisher.republishAll(); // connected before the first tick
    EXPECT_EQ(harness.sink.sent.front(),
              (std::pair<std::string, std::string>{"z/status", "online"}));
    harness.state.setSimActive(true);
    harness.tickAt(0);
    harness.record().KIAS = 1.0f;
    harness.tickAt(100 * kMs);
    harness.tickAt(1000 * kMs);
    // The last change was at 100 ms, so the record has stood still for exactly 2000 ms; only more
    // than that counts as frozen, as the tick at 2200 ms shows.
    harness.tickAt(2100 * kMs); // unchanged for 2 s: not yet frozen
    harness.tickAt(2200 * kMs);
    // Brings the warning at 2300 ms. The state topic stays as it is until KIAS changes again at
    // 2400 ms.
    harness.state.setAreaSize(kBms2Size); // too short for OF
    harness.tickAt(2300 * kMs);
    harness.record().KIAS = 2.0f;
    harness.tickAt(2400 * kMs);
    // The area is long enough for this model, so the warning is withdrawn with an empty payload at
    // 2500 ms.
    harness.state.setMemoryModel(MemoryModel::BMS2);
    harness.tickAt(2500 * kMs);
    harness.state.setAreaNameGone(true); // the simulator quit
    harness.tickAt(2600 * kMs);

    using Timed = std::vector<std::pair<std::int64_t, std::string>>;
    // Two messages at 0 ms: "inactive" from republishAll(), "active" from the first tick.
    EXPECT_EQ(harness.sentTo("z/state"), (Timed{{0, "inactive"},
                                                {0, "active"},
                                                {2200, "frozen"},
                                                {2400, "active"},
                                                {2600, "inactive"}}));
    const std::string warning =
        "the shared memory holds 1320 bytes but the OF record needs 1948; is the simulator BMS "
        "2.x? Select that memory model (BMS2). Until then the values are not read and stay as "
        "they were.";
    // Empty: no warning, and the retained one is removed. The first tick tells everything once
    // more.
    EXPECT_EQ(harness.sentTo("z/warning"), (Timed{{0, ""}, {0, ""}, {2300, warning}, {2500, ""}}));
}

// A held-back value marked while the broker was behind goes out later, with its value of that
// moment, and the deadband counts from what really went.
TEST(TopicPublisher, AValueSentLateCountsAsWhatWentOut) {
    // The band of 1 lets 1.5 and 2.25 through, both more than 1 away from the 0 that was sent.
    Harness harness(limitsOf("KIAS=1", ""));
    harness.tickAt(0);
    const std::size_t before = harness.sink.sent.size();
    // The sink takes no more once it holds `limit` messages, and it holds that many already.
    harness.sink.limit = static_cast<long>(before); // the broker is behind
    harness.record().KIAS = 1.5f;
    harness.tickAt(20 * kMs);
    harness.record().KIAS = 2.25f;
    harness.tickAt(40 * kMs);
    EXPECT_TRUE(harness.sentTo("z/KIAS", before).empty());
    EXPECT_FALSE(harness.publisher.nextWakeNs()) << "no wake-ups while the sink takes nothing";
    // A negative limit means none.
    harness.sink.limit = -1;
    harness.runUntil(60 * kMs);
    harness.publisher.publishDue(); // the link drained
    harness.record().KIAS = 3.0f;   // within 1 of 2.25, not of 1.5
    harness.tickAt(80 * kMs);
    for (std::int64_t ms = 100; ms <= 2000; ms += 20) // ticks that change nothing
        harness.tickAt(ms * kMs);
    using Timed = std::vector<std::pair<std::int64_t, std::string>>;
    // 2.25 goes at 60 ms, when the sink takes messages again. 3 is 0.75 away from it, so it waits
    // and settles at 80 + 500 = 580 ms. Counted from 1.5 it would have gone out at 80 ms.
    EXPECT_EQ(harness.sentTo("z/KIAS"), (Timed{{0, "0"}, {60, "2.25"}, {580, "3"}}));
}

// Repeated options merge field by field: KIAS=2 replaces KIAS=1, while Pitch and Bearing add to
// it. The space after a comma is ignored. A rate without a field name sets the tree's rate and one
// with a name only that field's.
TEST(MqttLimitOptions, CommandLineAddsUpAndLaterSettingsWin) {
    const ParsedCommandLine parsed = parseCommandLine(
        test::textList({"zavrix-server", "--mqtt", "mqtt://pi", "--mqtt-deadband", "KIAS=1",
                        "--mqtt-deadband", "Pitch=0.001, KIAS=2", "--mqtt-rate", "10",
                        "--mqtt-rate", "RPM=50", "--mqtt-deadband", "Bearing=0.5"}),
        StartEnvironment{});
    ASSERT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString();
    const ValueLimits& limits = parsed.options.mqtt.limits;
    EXPECT_EQ(limits.deadbands, (std::map<int, float>{{fieldIndex("KIAS"), 2.0f},
                                                      {fieldIndex("Pitch"), 0.001f},
                                                      {fieldIndex("Bearing"), 0.5f}}));
    EXPECT_EQ(limits.rateHz, 10);
    EXPECT_EQ(limits.rates, (std::map<int, int>{{fieldIndex("RPM"), 50}}));
    // Each array slot is its own value, with its field's deadband.
    const std::vector<WatchedValue> watched = limits.watchedValues();
    // Slot 3 of Bearing takes the field's band of 0.5 and, having no rate of its own, the tree's
    // 10.
    const auto bearing3 =
        std::find(watched.begin(), watched.end(), WatchedValue{fieldIndex("Bearing"), 3, 0.5f, 10});
    EXPECT_NE(bearing3, watched.end());
    // A field that isn't an array has slot -1. RPM has no band, so 0, and its own rate of 50 goes
    // before the tree's.
    EXPECT_NE(
        std::find(watched.begin(), watched.end(), WatchedValue{fieldIndex("RPM"), -1, 0.0f, 50}),
        watched.end());
}

// Arguments to add to a valid MQTT command line, and the complete error they must give.
struct LimitErrorCase {
    std::vector<const char*> arguments;
    const char* error;
};

// These cases have no names, so a failure shows the arguments instead.
void PrintTo(const LimitErrorCase& limitCase, std::ostream* out) {
    for (const char* argument : limitCase.arguments)
        *out << argument << ' ';
}

class MqttLimitOptionErrors : public testing::TestWithParam<LimitErrorCase> {};

// Compares the whole text, so a change of wording in the option parser has to be made here as
// well.
TEST_P(MqttLimitOptionErrors, NameTheOption) {
    QStringList arguments{QStringLiteral("zavrix-server"), QStringLiteral("--mqtt"),
                          QStringLiteral("mqtt://pi")};
    for (const char* argument : GetParam().arguments)
        arguments << QString::fromUtf8(argument);
    // "--no-mqtt" is a mark for this test, not an option that reaches the parser. It drops the
    // first four entries (program, --mqtt, URL and the mark), and the program name is put back in
    // front. The string_view makes this compare text, not pointers.
    if (GetParam().arguments.front() == std::string_view("--no-mqtt"))
        arguments = QStringList{QStringLiteral("zavrix-server")} + arguments.mid(4);
    const ParsedCommandLine parsed = parseCommandLine(arguments, StartEnvironment{});
    EXPECT_EQ(parsed.error.toStdString(), GetParam().error);
}

// A name wrong only in its case gets a suggestion, an unknown one such as Airspeed doesn't. "nan"
// is refused like a negative number, and a trailing comma counts as an empty setting.
INSTANTIATE_TEST_SUITE_P(
    Mqtt, MqttLimitOptionErrors,
    testing::Values(
        LimitErrorCase{{"--mqtt-deadband", "kias=1"},
                       "--mqtt-deadband names no field: \"kias\" (did you mean KIAS?)"},
        LimitErrorCase{{"--mqtt-deadband", "Airspeed=1"},
                       "--mqtt-deadband names no field: \"Airspeed\""},
        LimitErrorCase{{"--mqtt-deadband", "KIAS=-1"},
                       "--mqtt-deadband must give KIAS a number, 0 or more, not \"-1\""},
        LimitErrorCase{{"--mqtt-deadband", "KIAS=nan"},
                       "--mqtt-deadband must give KIAS a number, 0 or more, not \"nan\""},
        LimitErrorCase{{"--mqtt-deadband", "KIAS=fast"},
                       "--mqtt-deadband must give KIAS a number, 0 or more, not \"fast\""},
        LimitErrorCase{{"--mqtt-deadband", "KIAS"},
                       "--mqtt-deadband must be FIELD=VALUE, not \"KIAS\""},
        LimitErrorCase{{"--mqtt-deadband", "KIAS=1,"},
                       "--mqtt-deadband has an empty setting in \"KIAS=1,\""},
        LimitErrorCase{{"--mqtt-deadband", "LightBits=1"},
                       "--mqtt-deadband names LightBits, which is not a single: integers and "
                       "texts are sent on every change"},
        LimitErrorCase{{"--mqtt-rate", "0"},
                       "--mqtt-rate must be a whole number of updates per second from 1 to 1000, "
                       "not \"0\""},
        LimitErrorCase{{"--mqtt-rate", "KIAS=2.5"},
                       "--mqtt-rate must be a whole number of updates per second from 1 to 1000, "
                       "not \"2.5\""},
        LimitErrorCase{{"--mqtt-rate", "Kias=5"},
                       "--mqtt-rate names no field: \"Kias\" (did you mean KIAS?)"},
        LimitErrorCase{{"--no-mqtt", "--mqtt-rate", "5"}, "--mqtt-rate needs --mqtt URL"},
        LimitErrorCase{{"--no-mqtt", "--mqtt-deadband", "KIAS=1"},
                       "--mqtt-deadband needs --mqtt URL"}));

TEST(MqttLimitOptions, SettingsFileTakesCommaListsAndRefusesRepeatedLines) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("zavrix-server.conf"));
    // Rewrites the one settings file for each call and parses it with optional arguments. It uses
    // EXPECT because ASSERT returns without a value, which a lambda with a result can't do.
    const auto parseWith = [&](const QByteArray& text, QStringList arguments = {}) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        // Closing flushes the text to disk before the parser reads the file.
        file.close();
        return parseCommandLine(QStringList{QStringLiteral("zavrix-server")} + arguments,
                                StartEnvironment{path, {}});
    };
    const ParsedCommandLine listed =
        parseWith("mqtt=mqtt://pi\nmqtt-deadband=KIAS=1,Pitch=0.5\nmqtt-rate=10,RPM=50\n",
                  {QStringLiteral("--mqtt-deadband"), QStringLiteral("KIAS=3")});
    ASSERT_TRUE(listed.error.isEmpty()) << listed.error.toStdString();
    // The command line wins for the field it names; the file's others stay.
    EXPECT_EQ(listed.options.mqtt.limits.deadbands,
              (std::map<int, float>{{fieldIndex("KIAS"), 3.0f}, {fieldIndex("Pitch"), 0.5f}}));
    EXPECT_EQ(listed.options.mqtt.limits.rateHz, 10);
    EXPECT_EQ(listed.options.mqtt.limits.rates, (std::map<int, int>{{fieldIndex("RPM"), 50}}));

    // QSettings would keep only the last of these lines.
    const ParsedCommandLine repeated =
        parseWith("mqtt=mqtt://pi\nmqtt-deadband=KIAS=1\nmqtt-deadband=Pitch=0.5\n");
    EXPECT_EQ(repeated.error.toStdString(),
              (path + QStringLiteral(":3: mqtt-deadband is set on lines 2 and 3; give its values "
                                     "in one line, separated by commas"))
                  .toStdString());
    // The value is everything after the first "=", here KIAS=0. Messages for the file name the
    // setting without dashes and begin with path and line.
    const ParsedCommandLine bad = parseWith("mqtt=mqtt://pi\nmqtt-rate=KIAS=0\n");
    EXPECT_TRUE(bad.error.endsWith(
        QStringLiteral(":2: mqtt-rate must be a whole number of updates per second from 1 to "
                       "1000, not \"0\"")))
        << bad.error.toStdString();
}

} // namespace

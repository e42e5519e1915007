#include "flightdata/recordfields.h"
#include "panels/panelsession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace zavrix {
namespace {

using namespace panelwire;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kMs = 1'000'000;

std::uint8_t idOf(std::string_view name) {
    return static_cast<std::uint8_t>(findField(name) - kRecordFields.data());
}

Bytes greeting(const std::vector<SubscribedValue>& values) {
    Bytes bytes = encodeMessage(MessageType::Hello, encodeHello({kProtocolVersion, {}}));
    const Bytes subscribe = encodeMessage(MessageType::Subscribe, encodeSubscription(values));
    bytes.insert(bytes.end(), subscribe.begin(), subscribe.end());
    return bytes;
}

// What a board makes of the bytes: the last value of each field, and the message count.
struct Board {
    void take(const Bytes& bytes) {
        reader.feed(bytes);
        while (const auto message = reader.next()) {
            ++messages;
            if (message->type != MessageType::Values)
                continue;
            const auto entries = decodeValues(message->payload);
            for (const ValueEntry& entry : entries.value())
                last[entry.field] = entry.bytes;
        }
    }
    MessageReader reader;
    std::map<int, Bytes> last;
    int messages = 0;
};

Bytes floatBytes(float value) {
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// Ten fields changing every 20 ms (50 Hz) over a 9600-baud line (960 bytes a second): the
// line never gets more than it carries, and once the values stop every final value arrives
// exactly.
TEST(PanelSession, PacedToTheLineAndTheNewestValueWins) {
    const std::vector<const char*> names{"KIAS", "Mach", "Alpha", "Beta", "Pitch",
                                         "Roll", "Yaw",  "RPM",   "FTIT", "GS"};
    std::vector<SubscribedValue> values;
    for (const char* name : names)
        values.push_back({idOf(name), kWholeField, 0, 0});
    constexpr std::int64_t bytesPerSecond = 960;
    PanelSession session(bytesPerSecond);
    FlightDataState state;
    session.received(greeting(values), 0);
    Board board;
    std::size_t sent = 0;
    std::size_t firstSecond = 0;
    float value = 0;
    std::int64_t now = 0;
    std::uint64_t tick = 0;
    for (; now <= 5000 * kMs; now += 20 * kMs) {
        ++tick;
        value += 1.25f;
        for (const char* name : names)
            state.record(MemoryModel::OF).*
                std::get<float FlightRecord::*>(findField(name)->member) = value;
        const Bytes out = session.takeOutput(state, tick, now);
        sent += out.size();
        if (now < 1000 * kMs)
            firstSecond += out.size();
        board.take(out);
    }
    // Beyond the line's rate: the first burst (one message's worth) and the round that took the
    // last credit (all ten values in one message).
    const double ahead = kMaxMessage + 5 + 7 * names.size();
    EXPECT_LE(static_cast<double>(sent), 5.0 * bytesPerSecond + ahead);
    EXPECT_LE(static_cast<double>(firstSecond), 1.0 * bytesPerSecond + ahead);
    // The values stop; the line catches up with the newest of each.
    for (std::int64_t later = now; later < now + 2000 * kMs; later += 10 * kMs)
        board.take(session.takeOutput(state, ++tick, later));
    for (const char* name : names)
        EXPECT_EQ(board.last[idOf(name)], floatBytes(value)) << name;
}

TEST(PanelSession, NothingBeforeTheHelloThenModelAndEverything) {
    PanelSession session(11520);
    FlightDataState state;
    state.record(MemoryModel::OF).LightBits = 7;
    EXPECT_TRUE(session.takeOutput(state, 1, 0).empty());
    EXPECT_FALSE(session.nextWakeNs());
    session.received(greeting({{idOf("LightBits"), kWholeField, 0, 0}}), kMs);
    Board board;
    board.take(session.takeOutput(state, 2, 2 * kMs));
    EXPECT_EQ(board.last[idOf("LightBits")], (Bytes{7, 0, 0, 0}));
    // Nothing changes: a heartbeat once a second, no values.
    board.messages = 0;
    std::uint64_t tick = 2;
    for (std::int64_t now = 3 * kMs; now <= 2003 * kMs; now += 10 * kMs)
        board.take(session.takeOutput(state, ++tick, now));
    EXPECT_EQ(board.messages, 2);
}

TEST(PanelSession, ModelChangeSendsEverythingAgainWithAbsentFields) {
    PanelSession session(0);
    FlightDataState state;
    state.record(MemoryModel::BMS2).RPM2 = 80.0f;
    session.received(greeting({{idOf("RPM2"), kWholeField, 0, 0}}), 0);
    Board board;
    board.take(session.takeOutput(state, 1, kMs));
    EXPECT_EQ(board.last.at(idOf("RPM2")), Bytes{}); // OF has no second engine
    state.setMemoryModel(MemoryModel::BMS2);
    board.take(session.takeOutput(state, 2, 2 * kMs));
    EXPECT_EQ(board.last.at(idOf("RPM2")), floatBytes(80.0f));
}

std::vector<Message> messagesOf(const Bytes& bytes) {
    MessageReader reader;
    reader.feed(bytes);
    std::vector<Message> messages;
    while (std::optional<Message> message = reader.next())
        messages.push_back(std::move(*message));
    return messages;
}

// Regression: a subscription without a hello was taken as if the board had greeted.
TEST(PanelSession, ASubscriptionBeforeTheHelloIsRefused) {
    PanelSession session(0);
    FlightDataState state;
    session.received(
        encodeMessage(MessageType::Subscribe, encodeSubscription(std::vector<SubscribedValue>{
                                                  {idOf("LightBits"), kWholeField, 0, 0}})),
        0);
    EXPECT_FALSE(session.helloSeen());
    const std::vector<Message> answer = messagesOf(session.takeOutput(state, 1, kMs));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].type, MessageType::Error);
    EXPECT_EQ(answer[0].payload.at(0), static_cast<std::uint8_t>(ErrorCode::HelloFirst));
    EXPECT_TRUE(session.takeOutput(state, 2, 2 * kMs).empty());
    EXPECT_EQ(session.subscriptionSize(), 0u);
}

// Regression: 32 entries of one whole RWR array were sent as 32 arrays in every round.
TEST(PanelSession, AValueNamedTwiceIsFollowedOnceAsItsFirstEntrySays) {
    PanelSession session(0);
    FlightDataState state;
    std::vector<SubscribedValue> values(31, {idOf("Bearing"), kWholeField, 0, 0});
    values.push_back({idOf("Bearing"), kWholeField, 5, 1.0f}); // the same value, other terms
    session.received(greeting(values), 0);
    EXPECT_EQ(session.subscriptionSize(), 1u);
    int bearings = 0;
    for (const Message& message : messagesOf(session.takeOutput(state, 1, kMs))) {
        if (message.type == MessageType::Values)
            bearings += static_cast<int>(decodeValues(message.payload)->size());
    }
    EXPECT_EQ(bearings, 1);
    EXPECT_EQ(session.bytesSent(), 7u + 5u + 3u + 41u * 4u); // model, one values message
}

// A board sending broken subscriptions as fast as it can gets at most kErrorsPerSecond errors
// a second back.
TEST(PanelSession, ErrorsAreRateLimited) {
    PanelSession session(0);
    FlightDataState state;
    session.received(greeting({}), 0);
    session.takeOutput(state, 1, 0);
    const Bytes broken = encodeMessage(MessageType::Subscribe, Bytes(6, 1));
    int errors = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t now = kMs + i * kMs / 2; // 1000 in 500 ms
        session.received(broken, now);
        for (const Message& message : messagesOf(session.takeOutput(state, 2, now)))
            errors += message.type == MessageType::Error ? 1 : 0;
    }
    EXPECT_EQ(errors, PanelSession::kErrorsPerSecond);
    // A second later the board is told again.
    session.received(broken, 2000 * kMs);
    EXPECT_EQ(messagesOf(session.takeOutput(state, 3, 2000 * kMs)).at(0).type, MessageType::Error);
}

// Version 1 boards (serial lines) are served as before; an unknown version is told.
TEST(PanelSession, VersionsOneAndTwoAreServed) {
    for (const std::uint8_t version : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
        PanelSession session(0);
        FlightDataState state;
        session.received(encodeMessage(MessageType::Hello, encodeHello({version, {}})), 0);
        const std::vector<Message> answer = messagesOf(session.takeOutput(state, 1, kMs));
        const bool told = std::any_of(answer.begin(), answer.end(), [](const Message& message) {
            return message.type == MessageType::Error;
        });
        EXPECT_EQ(told, version == 3) << int{version};
    }
}

TEST(PanelSession, SilentBoardStopsCounting) {
    PanelSession session(0);
    session.received(greeting({}), 0);
    EXPECT_TRUE(session.connected(4999 * kMs));
    EXPECT_FALSE(session.connected(5000 * kMs));
    session.received(encodeMessage(MessageType::BoardHeartbeat, {}), 5001 * kMs);
    EXPECT_TRUE(session.connected(5002 * kMs));
}

} // namespace
} // namespace zavrix

namespace zavrix {
namespace {

struct ProblemCase {
    const char* name;
    SubscribedValue value;
    ErrorCode code;
    const char* sentence;
};

class PanelSessionProblem : public testing::TestWithParam<ProblemCase> {};

// Regression: a part out of range was told "not a value of the field table", the sentence of
// an unknown field, though its field is one.
TEST_P(PanelSessionProblem, EachCodeCarriesItsOwnSentence) {
    PanelSession session(11520);
    FlightDataState state;
    session.received(greeting({GetParam().value}), kMs);
    MessageReader reader;
    reader.feed(session.takeOutput(state, 1, 2 * kMs));
    std::optional<Message> error;
    while (const auto message = reader.next()) {
        if (message->type == MessageType::Error)
            error = message;
    }
    ASSERT_TRUE(error);
    ASSERT_GE(error->payload.size(), 2u);
    EXPECT_EQ(error->payload[0], static_cast<std::uint8_t>(GetParam().code));
    EXPECT_EQ(error->payload[1], GetParam().value.field);
    EXPECT_EQ(std::string(error->payload.begin() + 2, error->payload.end()), GetParam().sentence);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PanelSessionProblem,
    testing::Values(
        ProblemCase{"UnknownField",
                    {200, kWholeField, 0, 0},
                    ErrorCode::UnknownField,
                    "not a value of the field table; absent"},
        ProblemCase{"LineOutOfRange",
                    {idOf("DEDLines"), 5, 0, 0},
                    ErrorCode::BadPart,
                    "part out of range: the field has no such slot or line, or no parts; absent"},
        ProblemCase{"PartOfAPlainField",
                    {idOf("KIAS"), 0, 0, 0},
                    ErrorCode::BadPart,
                    "part out of range: the field has no such slot or line, or no parts; absent"},
        ProblemCase{"NegativeDeadband",
                    {idOf("KIAS"), kWholeField, 0, -1.0f},
                    ErrorCode::BadDeadband,
                    "deadband must be 0 or more; compared exactly"}),
    [](const testing::TestParamInfo<ProblemCase>& info) { return info.param.name; });

} // namespace
} // namespace zavrix

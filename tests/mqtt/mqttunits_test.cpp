// Broker URLs, topic payloads and the publisher's bookkeeping, with a recording sink.

#include "app/serveroptions.h"
#include "formats/valuepayload.h"
#include "mqtt/incomingpacketgate.h"
#include "mqtt/publisherwatch.h"
#include "mqtt/topicpublisher.h"
#include "recordingsink.h"
#include "textlist.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zavrix;

namespace {

struct UrlCase {
    const char* url;
    const char* environmentPassword;
    // Expected: empty error means valid.
    const char* errorPart;
    const char* host;
    int port;
    bool tls;
    const char* user;
    const char* password;
};

void PrintTo(const UrlCase& url, std::ostream* out) {
    *out << url.url;
}

class BrokerUrls : public testing::TestWithParam<UrlCase> {};

TEST_P(BrokerUrls, Parse) {
    const UrlCase& c = GetParam();
    const Parsed<BrokerSettings> result =
        parseBrokerUrl(QString::fromUtf8(c.url), QString::fromUtf8(c.environmentPassword));
    if (*c.errorPart) {
        ASSERT_FALSE(result) << c.url;
        EXPECT_TRUE(result.reason().contains(QString::fromUtf8(c.errorPart)))
            << result.reason().toStdString();
        // The URL may hold a password: it is never quoted back.
        EXPECT_FALSE(result.reason().contains(QStringLiteral("hunter2")));
        // Whoever offered the text names it; the reason does not.
        EXPECT_FALSE(result.reason().contains(QStringLiteral("--")));
        return;
    }
    ASSERT_TRUE(result) << result.reason().toStdString();
    EXPECT_EQ(result->host.toStdString(), c.host);
    EXPECT_EQ(result->port, c.port);
    EXPECT_EQ(result->tls, c.tls);
    EXPECT_EQ(result->userName.toStdString(), c.user);
    EXPECT_EQ(result->password.toStdString(), c.password);
    EXPECT_EQ(result->topicBase, QStringLiteral("zavrix"));
    EXPECT_EQ(result->qos, 0);
    EXPECT_TRUE(result->clientId.startsWith(QStringLiteral("zavrix-")));
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, BrokerUrls,
    testing::Values(
        UrlCase{"mqtt://broker.local", "", "", "broker.local", 1883, false, "", ""},
        UrlCase{"mqtts://broker.local", "", "", "broker.local", 8883, true, "", ""},
        UrlCase{"mqtt://10.0.0.2:1884/", "", "", "10.0.0.2", 1884, false, "", ""},
        UrlCase{"mqtt://[::1]:1999", "", "", "::1", 1999, false, "", ""},
        UrlCase{"MQTTS://pi:8884", "", "", "pi", 8884, true, "", ""},
        UrlCase{"mqtt://panel:hunter2@pi", "", "", "pi", 1883, false, "panel", "hunter2"},
        UrlCase{"mqtt://panel:p%40ss%3Aw@pi", "", "", "pi", 1883, false, "panel", "p@ss:w"},
        UrlCase{"mqtt://panel@pi", "from-env", "", "pi", 1883, false, "panel", "from-env"},
        UrlCase{"mqtt://panel:hunter2@pi", "from-env", "", "pi", 1883, false, "panel", "hunter2"},
        UrlCase{"http://panel:hunter2@pi", "", "scheme \"http\"", "", 0, false, "", ""},
        UrlCase{"pi:1883", "", "scheme", "", 0, false, "", ""},
        UrlCase{"mqtt://", "", "names no host", "", 0, false, "", ""},
        UrlCase{"mqtt://pi:0", "", "port", "", 0, false, "", ""},
        UrlCase{"mqtt://pi:70000", "", "valid", "", 0, false, "", ""},
        UrlCase{"mqtt://pi:", "", "port", "", 0, false, "", ""},
        UrlCase{"mqtt://pi/zavrix", "", "has a path", "", 0, false, "", ""},
        UrlCase{"mqtt://pi?x=1", "", "query", "", 0, false, "", ""},
        UrlCase{"mqtt://:hunter2@pi", "", "no user name", "", 0, false, "", ""},
        UrlCase{"mqtt://pi", "from-env", "names no user", "", 0, false, "", ""}));

TEST(MqttOptions, CommandLineSetsEverything) {
    const ParsedCommandLine parsed = parseCommandLine(
        test::textList({"zavrix-server", "--mqtt", "mqtts://panel@pi:8884", "--mqtt-topic",
                        "cockpit/left", "--mqtt-client-id", "left-seat", "--mqtt-qos", "1"}),
        StartEnvironment{{}, QStringLiteral("envpass")});
    ASSERT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString();
    ASSERT_TRUE(parsed.options.mqtt.broker);
    const BrokerSettings& mqtt = *parsed.options.mqtt.broker;
    EXPECT_EQ(mqtt.endpoint(), QStringLiteral("pi:8884"));
    EXPECT_EQ(mqtt.topicBase, QStringLiteral("cockpit/left"));
    EXPECT_EQ(mqtt.clientId, QStringLiteral("left-seat"));
    EXPECT_EQ(mqtt.qos, 1);
    EXPECT_EQ(mqtt.password, QStringLiteral("envpass"));
}

struct OptionErrorCase {
    std::vector<const char*> arguments;
    const char* errorPart;
};

void PrintTo(const OptionErrorCase& options, std::ostream* out) {
    for (const char* argument : options.arguments)
        *out << argument << ' ';
}

class MqttOptionErrors : public testing::TestWithParam<OptionErrorCase> {};

TEST_P(MqttOptionErrors, AreUsageErrors) {
    QStringList arguments{QStringLiteral("zavrix-server")};
    for (const char* argument : GetParam().arguments)
        arguments << QString::fromUtf8(argument);
    const ParsedCommandLine parsed = parseCommandLine(arguments, StartEnvironment{});
    EXPECT_TRUE(parsed.error.contains(QString::fromUtf8(GetParam().errorPart)))
        << parsed.error.toStdString();
    EXPECT_FALSE(parsed.error.contains(QStringLiteral("hunter2")));
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, MqttOptionErrors,
    testing::Values(
        OptionErrorCase{{"--mqtt-topic", "x"}, "--mqtt-topic needs --mqtt"},
        OptionErrorCase{{"--mqtt", "tcp://u:hunter2@pi"}, "--mqtt has the scheme"},
        OptionErrorCase{{"--mqtt", "mqtt://pi", "--mqtt-qos", "2"}, "--mqtt-qos must be 0 or 1"},
        OptionErrorCase{{"--mqtt", "mqtt://pi", "--mqtt-topic", "a/#"}, "wildcards"},
        OptionErrorCase{{"--mqtt", "mqtt://pi", "--mqtt-topic", "a/"}, "must not end"},
        OptionErrorCase{{"--mqtt", "mqtt://pi", "--mqtt-topic", ""}, "must not be empty"},
        OptionErrorCase{{"--mqtt", "mqtt://pi", "--mqtt-client-id", ""}, "must not be empty"},
        OptionErrorCase{{"--mqtt", "mqtt://pi", "--mqtt-ca", "/etc/hostname"}, "needs an mqtts"},
        OptionErrorCase{{"--mqtt", "mqtts://pi", "--mqtt-ca", "/no/such.pem"}, "cannot read"}));

TEST(MqttOptions, PasswordIsMaskedInTheProcessArguments) {
    std::string program = "zavrix-server", option = "--mqtt", url = "mqtt://panel:hunter2@pi:1883",
                joined = "--mqtt=mqtts://a:b%40c@host/", other = "--port";
    std::vector<char*> argv{program.data(), option.data(), url.data(), joined.data(), other.data()};
    maskMqttPassword(static_cast<int>(argv.size()), argv.data());
    EXPECT_STREQ(argv[2], "mqtt://panel:*******@pi:1883");
    EXPECT_STREQ(argv[3], "--mqtt=mqtts://a:*****@host/");
    EXPECT_STREQ(argv[4], "--port");
}

TEST(MqttOptions, ReasonsReadAfterTheOptionName) {
    EXPECT_EQ(parseTopicBase(QStringLiteral("a/#")).reason(),
              QStringLiteral("must not hold the wildcards + or #, not \"a/#\""));
    EXPECT_EQ(parseClientId({}).reason(), QStringLiteral("must not be empty"));
    EXPECT_EQ(parseTopicBase(QStringLiteral("cockpit/left")).value(),
              QStringLiteral("cockpit/left"));
}

struct GateCase {
    const char* name;
    QByteArray unread; // what libmosquitto would read next, from a packet's start
    bool taken;        // the gate lets libmosquitto read it
    std::uint64_t refusedLength;
};

void PrintTo(const GateCase& gate, std::ostream* out) {
    *out << gate.name;
}

class PacketGate : public testing::TestWithParam<GateCase> {};

TEST_P(PacketGate, ReadsTheHeadersBeforeLibmosquittoDoes) {
    IncomingPacketGate gate(100, 1000);
    EXPECT_EQ(gate.look(GetParam().unread, 0), GetParam().taken);
    EXPECT_EQ(gate.refusedLength(), GetParam().refusedLength);
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, PacketGate,
    testing::Values(
        GateCase{"Nothing", {}, true, 0},
        GateCase{"ConnackPubackPingresp",
                 QByteArray("\x20\x02\x00\x00\x40\x02\x00\x01\xd0\x00", 10), true, 0},
        GateCase{"LargestAllowed", QByteArray("\x30\x64", 2), true, 0},
        GateCase{"OneOverTheLargest", QByteArray("\x30\x65", 2), false, 101},
        GateCase{"HugeAfterAnAck", QByteArray("\x40\x02\x00\x01\x30\xff\xff\xff\x7f", 9), false,
                 268435455},
        GateCase{"HugeHeaderNotWholeYet", QByteArray("\x40\x02\x00\x01\x30\xff\xff", 7), true, 0},
        GateCase{"LengthOfFiveBytes", QByteArray("\x30\x80\x80\x80\x80\x01", 6), false, 0},
        // The second packet's header lies beyond a first one not all here yet.
        GateCase{"HeaderBehindAPartialPacket", QByteArray("\x30\x05\x00\x01\x7a", 5), true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketGate, FollowsLibmosquittoThroughAPacketThatCameInParts) {
    IncomingPacketGate gate(100, 1000);
    // A 7-byte PUBLISH of which 5 bytes are here; libmosquitto takes them.
    ASSERT_TRUE(gate.look(QByteArray("\x30\x05\x00\x01\x7a", 5), 5));
    ASSERT_TRUE(gate.taken(5, 5));
    // The last 2 bytes come with the next header: one announcing too much.
    EXPECT_FALSE(gate.look(QByteArray("\x7a\x7a\x30\xff\xff\xff\x7f", 7), 12));
    EXPECT_TRUE(gate.inStep());
}

TEST(PacketGate, AHeaderTakenUnseenSpendsTheAllowanceUntilTheNextBoundary) {
    IncomingPacketGate gate(100, 1000);
    ASSERT_TRUE(gate.look(QByteArray("\x40\x02\x00\x01", 4), 4));
    // libmosquitto took the acknowledgement and, in the same read, bytes that came meanwhile.
    EXPECT_TRUE(gate.taken(10, 10));
    EXPECT_FALSE(gate.inStep());
    EXPECT_TRUE(gate.taken(std::nullopt, 1004)) << "the allowance counts from the look";
    // A packet handled: the gate knows its place again, and the allowance counts from here.
    gate.boundary(std::nullopt, 1010);
    EXPECT_TRUE(gate.inStep());
    EXPECT_TRUE(gate.taken(std::nullopt, 1500)); // loses its place again
    EXPECT_FALSE(gate.inStep());
    EXPECT_FALSE(gate.taken(0, 1010 + 1001)) << "more than the allowance since the boundary";
}

TEST(TopicPublisher, PayloadsAreTheFrameTexts) {
    FlightRecord record;
    record.KIAS = 1.5f;
    record.LightBits = -2147483647 - 1;
    record.Bearing[40] = std::numeric_limits<float>::infinity();
    std::memcpy(record.DEDLines.data(), "UHF\0VHF", 7);
    char room[kPayloadRoom];
    const auto field = [](std::string_view name) {
        return static_cast<int>(findField(name) - kRecordFields.data());
    };
    EXPECT_EQ(valuePayload(record, {field("KIAS"), -1}, room), "1.5");
    EXPECT_EQ(valuePayload(record, {field("LightBits"), -1}, room), "-2147483648");
    EXPECT_EQ(valuePayload(record, {field("Bearing"), 40}, room), "Infinity");
    const std::string_view text = valuePayload(record, {field("DEDLines"), -1}, room);
    ASSERT_EQ(text.size(), kTextLength);
    EXPECT_EQ(text.substr(0, 8), std::string_view("UHF\0VHF\0", 8));
}

TEST(TopicPublisher, WhileTheSinkIsClosedChangesOnlyMarkAndGoOutOnceEach) {
    FlightDataState state;
    state.setSimActive(true);
    test::RecordingSink sink;
    sink.open = false;
    TopicPublisher publisher(state, sink, QStringLiteral("z"), [] { return QByteArray("{}"); });
    RecordChangeDetector changes(state);
    QObject::connect(&changes, &RecordChangeDetector::changed, &changes,
                     [&](const RecordChanges& changed) { publisher.recordChanged(changed); });
    // A thousand ticks of changes while away: nothing is sent, nothing piles up.
    for (int i = 0; i < 1000; ++i) {
        state.record(MemoryModel::OF).KIAS = static_cast<float>(i);
        state.record(MemoryModel::OF).Bearing[2] = static_cast<float>(-i);
        changes.update();
    }
    EXPECT_TRUE(sink.sent.empty());
    sink.open = true;
    publisher.republishAll();
    std::map<std::string, int> perTopic;
    for (const auto& [topic, payload] : sink.sent)
        ++perTopic[topic];
    for (const auto& [topic, count] : perTopic)
        EXPECT_EQ(count, 1) << topic;
    const std::size_t ofValues = RecordChangeDetector::allValues(RecordLayout::OpenFalcon).size();
    // The second engine's values, removed with empty payloads.
    const std::size_t bms2Only = static_cast<std::size_t>(
        std::count_if(kRecordFields.begin(), kRecordFields.end(), [](const RecordField& field) {
            return field.presence == FieldPresence::Bms2Only;
        }));
    // status, simActive, model, state, warning; the values; json and tick.
    EXPECT_EQ(sink.sent.size(), ofValues + bms2Only + 7);
    EXPECT_EQ(sink.sent.front(), (std::pair<std::string, std::string>{"z/status", "online"}));
    EXPECT_EQ(sink.sent[sink.sent.size() - 2],
              (std::pair<std::string, std::string>{"z/json", "{}"}));
    EXPECT_EQ(sink.sent.back(), (std::pair<std::string, std::string>{"z/tick", "1000"}));
    const auto kias = std::find_if(sink.sent.begin(), sink.sent.end(),
                                   [](const auto& m) { return m.first == "z/KIAS"; });
    ASSERT_NE(kias, sink.sent.end());
    EXPECT_EQ(kias->second, "999");
}

TEST(TopicPublisher, ABrokerBehindGetsTheRestWhenItCatchesUp) {
    FlightDataState state;
    test::RecordingSink sink;
    sink.limit = 10;
    TopicPublisher publisher(state, sink, QStringLiteral("z"), {});
    publisher.republishAll();
    EXPECT_EQ(sink.sent.size(), 10u);
    state.record(MemoryModel::OF).KIAS = 2.0f; // changes before the rest went out
    sink.limit = -1;
    publisher.publishDue();
    std::map<std::string, std::string> latest;
    std::map<std::string, int> perTopic;
    for (const auto& [topic, payload] : sink.sent) {
        latest[topic] = payload;
        ++perTopic[topic];
    }
    EXPECT_EQ(latest["z/KIAS"], "2");
    EXPECT_EQ(perTopic["z/KIAS"], 1);
    EXPECT_TRUE(latest["z/json"].starts_with(
        "{\"api\":1,\"model\":\"OF\",\"simActive\":false,\"ShipNorth\":0.0,"))
        << latest["z/json"];
}

// Status and server id: the status payload is the bare word, the id has a topic of its own.
TEST(TopicPublisher, StatusIsExactlyOnlineAndTheServerIdHasItsOwnTopic) {
    using Messages = std::vector<std::pair<std::string, std::string>>;
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "with an instance id" : "without one");
        FlightDataState state;
        state.setSimActive(true);
        test::RecordingSink sink;
        TopicPublisher publisher(
            state, sink, QStringLiteral("z"), [] { return QByteArray("{}"); },
            named ? QStringLiteral("zavrix-pi-42") : QString());
        const Messages serverMessage = named ? Messages{{"z/server", "zavrix-pi-42"}} : Messages{};

        publisher.republishAll();
        EXPECT_EQ(sink.payloadsOf("z/status"), std::vector<std::string>{"online"});
        EXPECT_EQ(sink.payloadsOf("z/server"),
                  named ? std::vector<std::string>{"zavrix-pi-42"} : std::vector<std::string>{});

        sink.sent.clear();
        publisher.republishServer();
        EXPECT_EQ(sink.sent, serverMessage);

        sink.sent.clear();
        publisher.republishPresence();
        Messages presence{{"z/status", "online"}};
        presence.insert(presence.end(), serverMessage.begin(), serverMessage.end());
        presence.insert(presence.end(), {{"z/simActive", "1"}, {"z/state", "inactive"}});
        EXPECT_EQ(sink.sent, presence);

        // The stop's goodbye, before the link's "offline".
        Messages farewell;
        for (const RetainedMessage& message : publisher.farewell())
            farewell.push_back({message.topic, message.payload});
        Messages expected{{"z/state", "inactive"}, {"z/simActive", "0"}};
        if (named)
            expected.push_back({"z/server", ""});
        EXPECT_EQ(farewell, expected);
    }
}

enum class Topic { Server, Status };

struct WatchStep {
    Topic topic;
    const char* payload;
    bool retained;
    const char* newcomer; // description, or nullptr for none
    PublisherWatch::Answer answer;
};

struct WatchCase {
    const char* name;
    std::vector<WatchStep> steps;
};

class PublisherWatchSteps : public testing::TestWithParam<WatchCase> {};

constexpr auto kNone = PublisherWatch::Answer::None;
constexpr auto kServer = PublisherWatch::Answer::Server;
constexpr auto kPresence = PublisherWatch::Answer::Presence;

TEST_P(PublisherWatchSteps, TellsEachOtherServerOnceAndRestoresOurs) {
    PublisherWatch watch(QStringLiteral("zavrix-us-1"));
    for (const WatchStep& step : GetParam().steps) {
        SCOPED_TRACE(std::string(step.topic == Topic::Server ? "server " : "status ") +
                     step.payload);
        const PublisherWatch::Outcome outcome = step.topic == Topic::Server
                                                    ? watch.takeServer(step.payload, step.retained)
                                                    : watch.takeStatus(step.payload, step.retained);
        EXPECT_EQ(outcome.answer, step.answer);
        if (!step.newcomer) {
            EXPECT_FALSE(outcome.newcomer);
            continue;
        }
        ASSERT_TRUE(outcome.newcomer);
        EXPECT_EQ(outcome.newcomer->description().toStdString(), step.newcomer);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, PublisherWatchSteps,
    testing::Values(
        WatchCase{"OurOwnEchoIsNothing",
                  {{Topic::Server, "zavrix-us-1", false, nullptr, kNone},
                   {Topic::Status, "online", false, nullptr, kNone}}},
        WatchCase{"AnotherServerIsToldOnceAndAnsweredOnce",
                  {{Topic::Server, "zavrix-pi-4242", false, "host pi, process 4242", kServer},
                   {Topic::Server, "zavrix-pi-4242", false, nullptr, kNone},
                   {Topic::Server, "zavrix-us-1", false, nullptr, kNone}}},
        WatchCase{"HostNamesWithDashes",
                  {{Topic::Server, "zavrix-cockpit-pc-2-77", false, "host cockpit-pc-2, process 77",
                    kServer}}},
        WatchCase{"AStoredValueIsNoLiveServer",
                  {{Topic::Server, "zavrix-gone-9", true, nullptr, kNone},
                   {Topic::Status, "offline", true, nullptr, kNone}}},
        WatchCase{"AnOfflineWhileWeRunIsAnsweredWithAllOfOurs",
                  {{Topic::Server, "zavrix-pi-4242", false, "host pi, process 4242", kServer},
                   {Topic::Server, "", false, nullptr, kNone}, // its goodbye clears the id
                   {Topic::Status, "offline", false, nullptr, kPresence},
                   {Topic::Status, "offline zavrix-pi-4242", false, nullptr, kPresence}}},
        WatchCase{"OddIdsAreToldAsTheyAre",
                  {{Topic::Server, "panel-7", false, "\"panel-7\"", kServer},
                   {Topic::Server, "zavrix-pi-x1\n", false, "\"zavrix-pi-x1\"", kServer}}},
        WatchCase{"OtherPayloadsAreIgnored",
                  {{Topic::Server, "  ", false, nullptr, kNone},
                   {Topic::Status, "", false, nullptr, kNone},
                   {Topic::Status, "online zavrix-pi-1", false, nullptr, kNone},
                   {Topic::Status, "Offline", false, nullptr, kNone},
                   {Topic::Status, "offlinezavrix-pi-1", false, nullptr, kNone}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PublisherWatch, AFloodOfMadeUpIdsIsToldOnlyUpToTheBound) {
    PublisherWatch watch(QStringLiteral("zavrix-us-1"));
    int told = 0;
    for (int i = 0; i < 1000; ++i) {
        const QByteArray payload = "zavrix-h-" + QByteArray::number(i);
        told += watch.takeServer(payload, false).newcomer.has_value();
    }
    EXPECT_EQ(told, PublisherWatch::kMostTold);
}

} // namespace

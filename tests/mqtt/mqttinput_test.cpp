// MQTT as a source of inputs: the messages of BASE/input/press and BASE/input/hold read into
// requests, refusals logged once per reason per second (a clock the test drives), and the
// channel against a real Mosquitto with a recording handler in place of the router: a retained
// press is never taken, live presses and holds are, and a hold ends when the broker goes.

#include "flightdata/flightdatastate.h"
#include "mosquittobroker.h"
#include "mqtt/mqttchannel.h"
#include "recordingreporter.h"
#include "testsubscriber.h"
#include "waituntil.h"

#include <gtest/gtest.h>

using namespace zavrix;

namespace {

struct Reading {
    const char* name;
    const char* topic;
    QByteArray payload;
    bool retained;
    const char* action; // empty: refused
    ActionRequest::Kind kind;
    const char* reason; // a part of the refusal
};

TEST(MqttInput, ReadsPressesAndHoldsAndRefusesTheRest) {
    MqttInput input(QStringLiteral("cockpit/left"), [] { return std::int64_t{0}; });
    EXPECT_EQ(input.topics(),
              (std::vector<std::string>{"cockpit/left/input/press", "cockpit/left/input/hold"}));
    using Kind = ActionRequest::Kind;
    const Reading cases[] = {
        {"a press", "cockpit/left/input/press", "SimICPTILS", false, "SimICPTILS", Kind::Press, ""},
        {"a press with a newline", "cockpit/left/input/press", "SimICPTILS\n", false, "SimICPTILS",
         Kind::Press, ""},
        {"a key", "cockpit/left/input/press", "key:SHIFT+F1", false, "key:SHIFT+F1", Kind::Press,
         ""},
        {"hold down", "cockpit/left/input/hold", "SimTrimNoseDown down", false, "SimTrimNoseDown",
         Kind::HoldDown, ""},
        {"hold up", "cockpit/left/input/hold", "SimTrimNoseDown up", false, "SimTrimNoseDown",
         Kind::HoldUp, ""},
        {"a retained press", "cockpit/left/input/press", "SimICPTILS", true, "", Kind::Press,
         "a retained message on cockpit/left/input/press is not taken"},
        {"an empty press", "cockpit/left/input/press", "", false, "", Kind::Press,
         "\"\" on cockpit/left/input/press is not an action"},
        {"two words", "cockpit/left/input/press", "SimICPTILS SimICPAA", false, "", Kind::Press,
         "is not an action"},
        {"a control byte", "cockpit/left/input/press", QByteArray("Sim\x01ICP"), false, "",
         Kind::Press, "\"Sim?ICP\" on"},
        {"hold without a word", "cockpit/left/input/hold", "SimTrimNoseDown", false, "",
         Kind::Press, "is not \"ACTION down\" or \"ACTION up\""},
        {"hold sideways", "cockpit/left/input/hold", "SimTrimNoseDown sideways", false, "",
         Kind::Press, "is not \"ACTION down\""},
        {"a long action", "cockpit/left/input/press", QByteArray(129, 'A'), false, "", Kind::Press,
         "...\" on"},
    };
    for (const Reading& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(input.isInputTopic(c.topic));
        const Parsed<ActionRequest> request = input.read(c.topic, c.payload, c.retained);
        if (*c.action) {
            ASSERT_TRUE(request) << request.reason().toStdString();
            EXPECT_EQ(request->source, QStringLiteral("mqtt"));
            EXPECT_EQ(request->action, QLatin1String(c.action));
            EXPECT_EQ(request->kind, c.kind);
        } else {
            ASSERT_FALSE(request);
            EXPECT_TRUE(request.reason().contains(QString::fromUtf8(c.reason)))
                << request.reason().toStdString();
        }
    }
    EXPECT_FALSE(input.isInputTopic("cockpit/left/input/pressed"));
}

TEST(MqttInput, ARefusalIsLoggedOncePerReasonPerSecond) {
    std::int64_t now = 5'000'000'000;
    MqttInput input(QStringLiteral("zavrix"), [&] { return now; });
    const QString busy = QStringLiteral("no bridge is connected");
    EXPECT_EQ(input.refusalLine(busy),
              QStringLiteral("mqtt: input refused: no bridge is connected"));
    EXPECT_FALSE(input.refusalLine(busy));
    // Another reason has its own second.
    EXPECT_TRUE(input.refusalLine(QStringLiteral("input is not set up")));
    now += 999'999'999;
    EXPECT_FALSE(input.refusalLine(busy));
    now += 1;
    EXPECT_TRUE(input.refusalLine(busy));
    EXPECT_FALSE(input.refusalLine(busy));
}

struct Recorded {
    QString source;
    QString action;
    ActionRequest::Kind kind;
};

TEST(MqttInputBroker, ARetainedPressIsIgnoredLiveOnesArePressedAndHoldsEndWithTheBroker) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    test::TestSubscriber publisher(broker.port(), "nothing/#");
    ASSERT_TRUE(publisher.subscribed());
    // Left on the broker by an earlier session: it must not fire now.
    ASSERT_TRUE(publisher.publish("zavrix/input/press", "SimICPCLEAR", true));

    FlightDataState state;
    test::RecordingReporter reporter;
    std::vector<QString> lines;
    const ChannelContext context{state, reporter,
                                 [&](const QString& line) { lines.push_back(line); }};
    MqttOptions options;
    options.broker =
        parseBrokerUrl(QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port())).value();
    options.input = true;
    MqttChannel channel(context, options);
    std::vector<Recorded> requests;
    std::vector<QString> released;
    channel.setInputHandlers(
        [&](const ActionRequest& request) {
            requests.push_back({request.source, request.action, request.kind});
            if (request.action == QLatin1String("SimICPTILZ"))
                return ActionAnswer{false, QStringLiteral("SimICPTILZ is not bound in the key "
                                                          "file")};
            return ActionAnswer{true, {}};
        },
        [&](const QString& source) { released.push_back(source); });
    ASSERT_TRUE(channel.start());

    auto said = [&](const QString& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& line) { return line.contains(text); });
    };
    // The retained press arrives on subscribing, and is refused: the subscription is up.
    ASSERT_TRUE(publisher.waitFor(
        [&] {
            return said(QStringLiteral("mqtt: input refused: a retained message on "
                                       "zavrix/input/press is not taken"));
        },
        test::kPatienceMs));
    EXPECT_TRUE(requests.empty());

    ASSERT_TRUE(publisher.publish("zavrix/input/press", "SimICPTILS"));
    ASSERT_TRUE(publisher.publish("zavrix/input/hold", "SimTrimNoseDown down"));
    ASSERT_TRUE(publisher.publish("zavrix/input/press", "SimICPTILZ"));
    ASSERT_TRUE(publisher.publish("zavrix/input/hold", "SimTrimNoseDown sideways"));
    ASSERT_TRUE(publisher.waitFor([&] { return requests.size() == 3; }, test::kPatienceMs));
    ASSERT_TRUE(publisher.waitFor(
        [&] { return said(QStringLiteral("is not \"ACTION down\" or \"ACTION up\"")); },
        test::kPatienceMs));
    EXPECT_EQ(requests[0].action, QStringLiteral("SimICPTILS"));
    EXPECT_EQ(requests[0].source, QStringLiteral("mqtt"));
    EXPECT_EQ(requests[0].kind, ActionRequest::Kind::Press);
    EXPECT_EQ(requests[1].kind, ActionRequest::Kind::HoldDown);
    EXPECT_TRUE(
        said(QStringLiteral("mqtt: input refused: SimICPTILZ is not bound in the key file")));
    EXPECT_TRUE(released.empty());

    // The broker goes: nobody could let go of the hold now, so it ends here.
    broker.stop();
    ASSERT_TRUE(test::waitUntil([&] { return !released.empty(); }));
    EXPECT_EQ(released.front(), QStringLiteral("mqtt"));
    // A stop tells the router nothing: it may be gone already.
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(test::waitUntil([&] {
        return std::count_if(lines.begin(), lines.end(), [](const QString& line) {
                   return line.startsWith(QLatin1String("mqtt: connected to"));
               }) == 2;
    }));
    released.clear();
    channel.stop();
    EXPECT_TRUE(released.empty());
}

} // namespace

// The channel set with fake channels: the order things happen in, the one way a failure is
// told, and what the set composes for the window and /api/status.

#include "fakechannel.h"
#include "flightdata/flightdatastate.h"
#include "flightdata/recordchanges.h"
#include "recordingreporter.h"
#include "server/channelset.h"
#include "textlist.h"

#include <gtest/gtest.h>

using namespace zavrix;
using test::FakeChannel;
using test::textList;

namespace {

// Members are built top to bottom and destroyed bottom to top. The set comes last, so the reporter
// and errorLines that it reports into exist before it and outlive it.
struct Harness {
    Harness()
        : set(reporter, [this](const QString& line) { errorLines << line; }) {}

    // The set takes ownership, so the returned reference is good only while the set keeps the
    // channel. After stopAll() it dangles.
    FakeChannel& add(const QString& name) {
        return set.add(std::make_unique<FakeChannel>(name, log));
    }

    // Each fake holds its own share of the log, since its destructor still writes a "gone" line.
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
    test::RecordingReporter reporter;
    QStringList errorLines;
    ChannelSet set;
};

TEST(ChannelSet, StartsInOrderAndStopsTheOtherWayRound) {
    Harness h;
    h.add(QStringLiteral("tcp"));
    h.add(QStringLiteral("web"));
    h.add(QStringLiteral("mqtt"));
    h.set.startAll();
    h.set.stopAll();
    h.set.stopAll(); // a second way out stops nothing again
    // The "gone" lines come from the fakes' destructors. Their place in the list shows that each
    // channel is stopped and destroyed before the next one is stopped.
    EXPECT_EQ(*h.log, (textList({"start tcp", "start web", "start mqtt", "stop mqtt", "gone mqtt",
                                 "stop web", "gone web", "stop tcp", "gone tcp"})));
    EXPECT_TRUE(h.set.channels().empty());
}

// The failures are handed to the fake channel. The reports and errorLines are what the harness
// must have collected afterwards.
struct FailureCase {
    const char* name;
    std::vector<StartFailure> failures;
    std::vector<ErrorReport> reports;
    QStringList errorLines;
};

class ChannelSetFailure : public testing::TestWithParam<FailureCase> {};

// Whatever the channel that fails, the set tells it the one way and starts the next.
TEST_P(ChannelSetFailure, IsToldOnceAndTheRestStarts) {
    const FailureCase& c = GetParam();
    Harness h;
    // A non-empty list is what makes the fake's start() return false, so it has to be set before
    // startAll().
    h.add(QStringLiteral("panels")).failures = c.failures;
    h.add(QStringLiteral("web"));
    h.set.startAll();
    EXPECT_EQ(h.reporter.reports, c.reports);
    EXPECT_EQ(h.errorLines, c.errorLines);
    // There is no "stop panels" or "gone panels" here: a channel that failed to start is still
    // held by the set after startAll().
    EXPECT_EQ(*h.log, (textList({"start panels", "start web"})));
}

const QString kRefused = QStringLiteral("Panels cannot listen on UDP port 9: refused\rThe server "
                                        "goes on without it.");

INSTANTIATE_TEST_SUITE_P(
    Ways, ChannelSetFailure,
    testing::Values(
        FailureCase{"report", {StartFailure::asReport(kRefused)}, {reports::general(kRefused)}, {}},
        FailureCase{"line",
                    {StartFailure::asLine(QStringLiteral("automation: unavailable: no bus"))},
                    {},
                    {QStringLiteral("automation: unavailable: no bus")}},
        FailureCase{
            "two parts",
            {StartFailure::asReport(QStringLiteral("first")),
             StartFailure::asReport(QStringLiteral("second"))},
            {reports::general(QStringLiteral("first")), reports::general(QStringLiteral("second"))},
            {}}),
    [](const testing::TestParamInfo<FailureCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter's name, so "two
        // parts" becomes "two_parts".
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// The failure the channel gives by default is a report of its errorString().
TEST(ChannelSet, AFailureWithoutItsOwnTextReportsTheError) {
    // This fake fails without filling the failures list, so any text in the report can come only
    // from errorString().
    struct Refusing : FakeChannel {
        using FakeChannel::FakeChannel;
        bool start() override {
            setErrorString(QStringLiteral("port taken"));
            return false;
        }
        std::vector<StartFailure> startFailures() const override {
            // Named explicitly to skip FakeChannel's override, which would return its empty list
            // and leave nothing to report.
            return Channel::startFailures();
        }
    };
    Harness h;
    h.set.add(std::make_unique<Refusing>(QStringLiteral("web"), h.log));
    h.set.startAll();
    EXPECT_EQ(h.reporter.reports, (std::vector{reports::general(QStringLiteral("port taken"))}));
}

// Every way out (the terminate button, SIGTERM, the fifth failed tick, a second instance) ends
// through this: the channels stop before the process ends, with its exit code.
TEST(ChannelSet, TheExitStopsEveryChannelBeforeTheProcessEnds) {
    for (const int exitCode : {0, 1, 3}) {
        Harness h;
        h.add(QStringLiteral("tcp"));
        h.add(QStringLiteral("mirror"));
        h.set.startAll();
        // Drops the two "start" lines, so the log compared below holds only the way out.
        h.log->clear();
        std::vector<int> ended;
        // exitThrough() wraps the final step and returns the function to call. Nothing stops until
        // that function is called with a code.
        const auto exitServer = h.set.exitThrough([&](int code) {
            *h.log << QStringLiteral("end");
            ended.push_back(code);
        });
        exitServer(exitCode);
        // "end" is last, so both channels are already destroyed when the wrapped step runs.
        EXPECT_EQ(*h.log, (textList({"stop mirror", "gone mirror", "stop tcp", "gone tcp", "end"})))
            << exitCode;
        EXPECT_EQ(ended, std::vector<int>{exitCode});
    }
}

TEST(ChannelSet, RecordChangesReachEveryChannelInOrder) {
    Harness h;
    h.add(QStringLiteral("web"));
    h.add(QStringLiteral("panels"));
    FlightDataState state;
    RecordChangeDetector changes(state);
    h.set.follow(changes);
    // The signals are emitted by hand, so the state can stay empty and no real tick is needed.
    emit changes.changed(RecordChanges{}, state);
    emit changes.stillTick(7);
    EXPECT_EQ(*h.log,
              (textList({"changed web", "changed panels", "still web 7", "still panels 7"})));
}

TEST(ChannelSet, ComposesTheServicesLineAndTheStatusMembersInOrder) {
    Harness h;
    FakeChannel& tcp = h.add(QStringLiteral("tcp"));
    tcp.key = QStringLiteral("tcpClients");
    tcp.json = "2";
    tcp.listening = {{QStringLiteral("tcp"), QStringLiteral("frames"), 1001}};
    // With an empty key and empty services it must leave no gap: no stray comma in the status
    // members and no empty part in the services.
    FakeChannel& automation = h.add(QStringLiteral("automation")); // says nothing
    FakeChannel& web = h.add(QStringLiteral("web"));
    web.key = QStringLiteral("webClients");
    web.json = "0";
    web.services = QStringLiteral("Dashboard: http://192.0.2.7:8080/");
    web.listening = {{QStringLiteral("tcp"), QStringLiteral("dashboard"), 8080}};
    // Its json stays at the fake's default, "null", so a channel with a key but no value still
    // appears, as "mirroredFrom":null.
    FakeChannel& mirror = h.add(QStringLiteral("mirror"));
    mirror.key = QStringLiteral("mirroredFrom");
    (void)automation;

    int changes = 0;
    QObject::connect(&h.set, &ChannelSet::servicesChanged, [&changes] { ++changes; });
    EXPECT_EQ(h.set.servicesParts(), textList({"Dashboard: http://192.0.2.7:8080/"}));
    // Unlike the plain assignments above, this emits stateChanged(), which the set must pass on as
    // exactly one servicesChanged().
    mirror.setServices(QStringLiteral("Mirror: mirrored from 192.0.2.20"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(h.set.servicesParts(), (textList({"Dashboard: http://192.0.2.7:8080/",
                                                "Mirror: mirrored from 192.0.2.20"})));
    // The members are joined by commas without surrounding braces, in the order the channels were
    // added.
    EXPECT_EQ(h.set.statusMembers(),
              QByteArray(R"("tcpClients":2,"webClients":0,"mirroredFrom":null)"));
    // The channels' lists are joined into one flat list. The automation and mirror channels listen
    // on nothing and add no entry.
    EXPECT_EQ(h.set.endpoints(), (std::vector<ChannelEndpoint>{
                                     {QStringLiteral("tcp"), QStringLiteral("frames"), 1001},
                                     {QStringLiteral("tcp"), QStringLiteral("dashboard"), 8080}}));
}

} // namespace

/*
 * Drives InputRouter with a FakeKeyLink in place of the bridge. A request names a source, an
 * action and a kind; the router turns the action into key strokes and passes them to the link one
 * at a time, and each answer the test gives lets the next one go. Waiting requests and held keys
 * are kept per source, while the typed and refused counts cover the whole router. The tests depend
 * on answering in step: without link.typeLast() or link.answer() the queue stands still.
 */
#include "fakekeylink.h"
#include "input/inputrouter.h"
#include "qtprinters.h"

#include <gtest/gtest.h>

namespace zavrix {
namespace {

using mirror::InputOutcome;
using mirror::KeyAction;
using mirror::KeyStroke;
using Kind = ActionRequest::Kind;

// The order of the lines matters: the suggestions for SimICP in the refusal table name the first
// three of the four SimICP callbacks in this order, and leave out SimICPLIST.
KeyBindings bindings() {
    return parseKeyFile("SimICPTILS -1 0 0X2F 0 0 0 1 \"TILS\"\n"
                        "SimICPCNI -1 0 0X2E 0 0 0 1 \"CNI\"\n"
                        "SimICPIFF -1 0 0X17 0 0 0 1 \"IFF\"\n"
                        "SimICPLIST -1 0 0X26 0 0 0 1 \"LIST\"\n"
                        "SimLandingGearUp -1 0 0X22 1 0 0 1 \"Gear up\"\n"
                        "SimPickle -1 0 0X39 0 0X25 2 1 \"Ctrl+K, then Space\"\n")
        .bindings;
}

class Router : public ::testing::Test {
protected:
    // The router keeps a pointer to the link. The link and said are declared before the router, so
    // they are still there when the router is destroyed.
    Router() {
        router.setLink(&link);
        router.setBindings(bindings());
    }
    ActionAnswer ask(const char* source, const char* action, Kind kind = Kind::Press) {
        return router.handle({QString::fromLatin1(source), QString::fromLatin1(action), kind});
    }

    test::FakeKeyLink link;
    QStringList said;
    // The first number is the press length: it comes back as holdMs 25 in the commands sent.
    InputRouter router{{25, 100}, [this](const QString& line) { said << line; }};
};

TEST_F(Router, TypesOneCommandAtATimeInArrivalOrder) {
    EXPECT_TRUE(ask("web", "SimICPTILS").accepted);
    EXPECT_TRUE(ask("bus", "SimPickle").accepted);
    EXPECT_TRUE(ask("web", "key:Ctrl+Shift+F1").accepted);
    // The bridge is handed the next only once it answered the one before.
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].action, KeyAction::Press);
    EXPECT_EQ(link.sent[0].holdMs, 25);
    EXPECT_EQ(link.sent[0].strokes, (std::vector<KeyStroke>{{0x2F, 0}}));
    link.typeLast();
    ASSERT_EQ(link.sent.size(), 2u);
    // SimPickle's line has key 0X39 with modifiers 0 and combination key 0X25 with modifiers 2.
    // The combination key is typed first, so the strokes are {0x25, 2} and then {0x39, 0}.
    EXPECT_EQ(link.sent[1].strokes, (std::vector<KeyStroke>{{0x25, 2}, {0x39, 0}}));
    // An action that was accepted can still fail at the bridge. It then counts as refused, and the
    // queue moves on as it does after a success.
    link.answer(link.sent[1].id, InputOutcome::NotInFront, "the simulator is not in front");
    ASSERT_EQ(link.sent.size(), 3u);
    // Modifiers are added up: Shift is 1 and Ctrl is 2, so Ctrl+Shift gives 3.
    EXPECT_EQ(link.sent[2].strokes, (std::vector<KeyStroke>{{0x3B, 3}}));
    link.typeLast();
    EXPECT_EQ(router.typed(), 2u);
    EXPECT_EQ(router.refused(), 1u);
    EXPECT_EQ(router.waiting(QStringLiteral("web")), 0);
}

TEST_F(Router, ASourceMayHaveAHundredWaitingAndIsToldWhenItHasMore) {
    // The first of these goes to the link at once but has no answer yet, so it still takes one of
    // the hundred places. The 101st request is the one turned away.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(ask("panel:left", "SimICPCNI").accepted) << i;
    const ActionAnswer refused = ask("panel:left", "SimICPCNI");
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.reason,
              QStringLiteral("100 actions of this source are waiting to be typed; try again when "
                             "they are"));
    // Another source is not held up by it.
    EXPECT_TRUE(ask("mqtt", "SimICPIFF").accepted);
    // Answering the command in flight brings the source down to 99, which makes room for exactly
    // one more.
    link.typeLast();
    EXPECT_TRUE(ask("panel:left", "SimICPCNI").accepted);
    EXPECT_EQ(router.refused(), 1u);
    // None of the accepted ones is lost: each reaches the bridge in turn.
    while (link.sent.size() < 102)
        link.typeLast();
    // 100 requests, one from mqtt and one more from the panel make 102. The loop ends as soon as
    // the last is sent, so that one still needs its answer.
    link.typeLast();
    EXPECT_EQ(router.typed(), 102u);
    // Order is by arrival across sources: the mqtt request came after the hundred of the panel, so
    // it is at index 100, ahead of the panel's later one.
    EXPECT_EQ(link.sent[100].strokes, (std::vector<KeyStroke>{{0x17, 0}}));
}

TEST_F(Router, AHoldIsLetGoByItsOwnSourceOrWhenTheSourceGoes) {
    EXPECT_TRUE(ask("web:1", "SimLandingGearUp", Kind::HoldDown).accepted);
    link.typeLast();
    EXPECT_TRUE(ask("web:1", "key:Up", Kind::HoldDown).accepted);
    link.typeLast();
    EXPECT_TRUE(ask("web:2", "SimLandingGearUp", Kind::HoldDown).accepted);
    link.typeLast();
    ASSERT_EQ(link.sent.size(), 3u);
    EXPECT_EQ(link.sent[0].action, KeyAction::Down);
    // Holds are counted per source: the gear key and the arrow key for web:1, while web:2 holds
    // the gear key on its own account.
    EXPECT_EQ(router.holding(QStringLiteral("web:1")), 2);

    // Another source cannot let go of it.
    const ActionAnswer other = ask("web:3", "SimLandingGearUp", Kind::HoldUp);
    EXPECT_FALSE(other.accepted);
    EXPECT_EQ(other.reason, QStringLiteral("SimLandingGearUp is not held"));

    // Its own source can, in any spelling of the action.
    EXPECT_TRUE(ask("web:1", "key:up", Kind::HoldUp).accepted);
    ASSERT_EQ(link.sent.size(), 4u);
    EXPECT_EQ(link.sent[3].action, KeyAction::Up);
    // A release carries the id of the press it ends. sent[1] is the hold of key:Up, so the gear
    // hold, sent[0], stays down.
    EXPECT_EQ(link.sent[3].id, link.sent[1].id);
    link.typeLast();

    // A source that goes lets go of what it still holds, and of nothing of the others'.
    router.releaseAll(QStringLiteral("web:1"));
    ASSERT_EQ(link.sent.size(), 5u);
    EXPECT_EQ(link.sent[4].action, KeyAction::Up);
    EXPECT_EQ(link.sent[4].id, link.sent[0].id);
    link.typeLast();
    EXPECT_EQ(router.holding(QStringLiteral("web:1")), 0);
    EXPECT_EQ(router.holding(QStringLiteral("web:2")), 1);
    // Releasing a source that holds nothing sends nothing, so a repeated call does no harm.
    router.releaseAll(QStringLiteral("web:1"));
    EXPECT_EQ(link.sent.size(), 5u);
    // The three key-downs count as typed; the two releases do not, though the bridge answered them
    // as well.
    EXPECT_EQ(router.typed(), 3u);
}

TEST_F(Router, AKeyTheBridgeLetGoOfByItselfIsNoLongerHeld) {
    EXPECT_TRUE(ask("bus", "SimICPLIST", Kind::HoldDown).accepted);
    link.typeLast();
    EXPECT_TRUE(ask("bus", "SimICPLIST", Kind::HoldDown).accepted); // held on: nothing sent
    EXPECT_EQ(link.sent.size(), 1u);
    // This is a second answer for an id already answered as typed. The router has to remember the
    // id of a held key to know which hold has ended.
    link.answer(link.sent[0].id, InputOutcome::Released, "held longer than 10000 ms");
    EXPECT_EQ(router.holding(QStringLiteral("bus")), 0);
    // Were the hold still remembered, this would be taken for a repeat and nothing would be sent,
    // as with the second request above.
    EXPECT_TRUE(ask("bus", "SimICPLIST", Kind::HoldDown).accepted);
    EXPECT_EQ(link.sent.size(), 2u);
}

TEST_F(Router, WithoutABridgeAPressIsRefusedAtOnce) {
    // This router never had a link; the fixture's had one that went away. Both refuse in the same
    // words, and each keeps its own count, so the fixture's router shows 2 for the two kinds
    // tried.
    InputRouter alone;
    alone.setBindings(bindings());
    const ActionAnswer answer = alone.handle({QStringLiteral("bus"), QStringLiteral("SimICPTILS")});
    EXPECT_FALSE(answer.accepted);
    EXPECT_EQ(answer.reason, QStringLiteral("no bridge is connected"));

    link.setConnected(false);
    for (const Kind kind : {Kind::Press, Kind::HoldDown}) {
        const ActionAnswer refused = ask("web", "key:A", kind);
        EXPECT_FALSE(refused.accepted);
        EXPECT_EQ(refused.reason, QStringLiteral("no bridge is connected"));
    }
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(router.refused(), 2u);
}

TEST_F(Router, ABridgeThatLeavesTakesNothingWaitingWithIt) {
    EXPECT_TRUE(ask("web", "SimICPCNI", Kind::HoldDown).accepted);
    link.typeLast();
    // The first press goes to the link and the other two wait behind it. When the link drops, all
    // three are reported as not typed, the one in flight included.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ask("web", "SimICPTILS").accepted);
    link.setConnected(false);
    EXPECT_EQ(said, QStringList{QStringLiteral("input: 3 actions not typed: the bridge left")});
    EXPECT_EQ(router.refused(), 3u);
    EXPECT_EQ(router.waiting(QStringLiteral("web")), 0);
    // It let go of every key as the link went; a new bridge starts from nothing.
    EXPECT_EQ(router.holding(QStringLiteral("web")), 0);
    link.setConnected(true);
    EXPECT_TRUE(ask("web", "SimICPTILS").accepted);
    // The three are the hold, the press that was in flight and the new press. The two that were
    // waiting are not sent to the new bridge.
    EXPECT_EQ(link.sent.size(), 3u);
}

struct RefusalCase {
    const char* name;
    const char* action;
    const char* reason;
};

class RouterRefusals : public Router, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RouterRefusals, SayWhyAndSendNothing) {
    const ActionAnswer answer = ask("bus", GetParam().action);
    EXPECT_FALSE(answer.accepted);
    EXPECT_EQ(answer.reason, QString::fromUtf8(GetParam().reason));
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(router.refused(), 1u);
}

// SimICPTILZ is one letter away from SimICPTILS and gets that one name, while the prefix SimICP
// fits four names and gets three. For a bad key the reason quotes just the part that failed, Nope,
// not the Ctrl before it.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterRefusals,
    ::testing::Values(
        RefusalCase{"OneSlip", "SimICPTILZ",
                    "SimICPTILZ is not bound in the key file; did you mean SimICPTILS?"},
        RefusalCase{"CutShort", "SimICP",
                    "SimICP is not bound in the key file; did you mean SimICPTILS, SimICPCNI or "
                    "SimICPIFF?"},
        RefusalCase{"NothingNear", "SimEject", "SimEject is not bound in the key file"},
        RefusalCase{"BadKey", "key:Ctrl+Nope",
                    "\"Nope\" is not a key name (A, F1, Up, PgDn, Numpad0, ... as docs/input.md "
                    "lists them)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Without a key file callbacks cannot be looked up, but an action written as key: names its key
// directly and is still accepted.
TEST(RouterWithoutKeyFile, ACallbackSaysThatNoKeyFileIsRead) {
    test::FakeKeyLink link;
    InputRouter router;
    router.setLink(&link);
    const ActionAnswer answer =
        router.handle({QStringLiteral("bus"), QStringLiteral("SimICPTILS")});
    EXPECT_FALSE(answer.accepted);
    EXPECT_TRUE(answer.reason.contains(QStringLiteral("no key file is read (--keys FILE)")));
    EXPECT_TRUE(router.handle({QStringLiteral("bus"), QStringLiteral("key:F1")}).accepted);
}

} // namespace
} // namespace zavrix

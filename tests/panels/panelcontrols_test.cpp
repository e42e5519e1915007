// A board's controls through its session, by hand: what each input message asks of the router,
// what the board is told back, the sync of switches (also through the real router when a bridge
// comes), the signatures of UDP inputs, holds let go when the board goes, and the bindings file.

#include "../input/fakekeylink.h"
#include "input/inputrouter.h"
#include "input/keyfile.h"
#include "panels/panelbindings.h"
#include "panels/panelkeyfile.h"
#include "panels/panelsession.h"

#include <gtest/gtest.h>

#include <memory>

namespace zavrix {
namespace {

using namespace panelwire;
using Bytes = std::vector<std::uint8_t>;

// The session takes its times in nanoseconds, so kMs is one millisecond on that clock. No test
// here reads a real clock: each passes the moment it wants, which keeps the timed cases exact.
constexpr std::int64_t kMs = 1'000'000;
// A fixed nonce handed out through Router's settings, so a test can compute the same signatures as
// the session and compare the Session message byte for byte.
constexpr Nonce kNonce{1, 2, 3, 4, 5, 6, 7, 8};

Bytes message(MessageType type, const Bytes& payload) {
    return encodeMessage(type, payload);
}

// Strings encoded messages together into one byte stream, so a single received() call can carry a
// hello, all declarations and several inputs. The left side is taken by value and serves as the
// result; the operands of the caller stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes hello(std::string_view name) {
    return message(MessageType::Hello,
                   encodeHello({kProtocolVersion, Bytes(name.begin(), name.end())}));
}

// A control's declaration: one message per action.
Bytes control(std::uint8_t count, std::uint8_t index, ControlKind kind,
              const std::vector<std::string>& names, std::uint8_t current = 0,
              std::uint8_t flags = 0) {
    // The number of actions comes from names.size() and is repeated in each message along with
    // current; only the position and its name differ. A Switch3 with three names gives three
    // messages, with positions 0, 1 and 2, and an empty list gives no bytes at all.
    Bytes out;
    for (std::size_t position = 0; position < names.size(); ++position)
        out = out + message(MessageType::Control,
                            encodeControl({count, index, kind, flags,
                                           static_cast<std::uint8_t>(names.size()), current,
                                           static_cast<std::uint8_t>(position), names[position]}));
    return out;
}

// Defaults to an unsigned "down", which is what the tests of non-UDP sessions mostly send; only
// the UDP tests pass a signature.
Bytes input(std::uint8_t control, std::uint8_t value, std::uint8_t state = kInputDown,
            std::optional<Signature> signature = std::nullopt) {
    return message(MessageType::Input, encodeInput({control, value, state, signature}));
}

// The router as a test sees it: every request in words, every release, and an answer chosen by
// the test.
struct Router {
    // One entry per request, as "source action kind", for example "panel:SwitchPanel SimICPTILS
    // down". Tests clear it after connecting when the requests of the first sync are not what they
    // check.
    std::vector<std::string> requests;
    std::vector<std::string> released;
    // Read at the time of each request, so it has to be set to false before the hello if the
    // sync's requests are to be refused too.
    bool accept = true;

    // The callbacks capture this, so the Router must stay where it is and outlive every session
    // built from these settings. The tests declare it before the session for that reason. No key
    // is set here; a test that wants signed inputs adds one to its copy.
    PanelInputSettings settings() {
        PanelInputSettings settings;
        settings.handle = [this](const ActionRequest& request) {
            // Indexed by the numeric value of request.kind, so the words must stay in the order of
            // that enumeration's values, starting at 0.
            static const char* const kinds[] = {"press", "down", "up"};
            requests.push_back(request.source.toStdString() + " " + request.action.toStdString() +
                               " " + kinds[static_cast<int>(request.kind)]);
            return accept ? ActionAnswer{true, {}}
                          : ActionAnswer{false, QStringLiteral("SimX is not bound")};
        };
        settings.release = [this](const QString& source) {
            released.push_back(source.toStdString());
        };
        settings.nonce = [] { return kNonce; };
        return settings;
    }
};

// The errors the session would send the board next.
std::vector<std::pair<ErrorCode, std::uint8_t>> errorsOf(PanelSession& session,
                                                         std::int64_t nowNs) {
    // Takes the session's pending output, decodes it and keeps only the errors; other messages are
    // dropped, so a test that needs them must call takeOutput itself. In an error's payload the
    // first byte is the code and the second the control. The call also tells the session what time
    // it is: HeldKeysNotSaidAgainAreLetGoAtTheBound uses it just to let time pass.
    FlightDataState state;
    MessageReader reader;
    reader.feed(session.takeOutput(state, 1, nowNs));
    std::vector<std::pair<ErrorCode, std::uint8_t>> errors;
    while (const auto next = reader.next()) {
        if (next->type == MessageType::Error)
            errors.emplace_back(static_cast<ErrorCode>(next->payload[0]), next->payload[1]);
    }
    return errors;
}

// The SwitchPanel example's controls: a toggle, a three-position switch, a lever, a button.
Bytes switchPanel(std::uint8_t armAt = 1, std::uint8_t gearAt = 0) {
    // All declarations carry the count 5, and the indexes 0 to 4 are what the tests pass to
    // input(). By default the arm switch stands at position 1, SimSafeMasterArm, and the gear
    // lever at 0, SimLandingGearUp. The toggle has one action only, so it has no position for a
    // sync to say.
    return control(5, 0, ControlKind::Switch, {"SimHookToggle"}) +
           control(5, 1, ControlKind::Switch3,
                   {"SimArmMasterArm", "SimSafeMasterArm", "SimSimMasterArm"}, armAt) +
           control(5, 2, ControlKind::Switch, {"SimLandingGearUp", "SimLandingGearDown"}, gearAt) +
           control(5, 3, ControlKind::Button, {"SimICPTILS"}) +
           control(5, 4, ControlKind::Encoder, {"SimHsiHdgIncBy1", "SimHsiHdgDecBy1"});
}

TEST(PanelControls, InputsOfEveryKindBecomeTheirRequests) {
    Router router;
    PanelSession session(0, router.settings(), false);
    session.received(hello("SwitchPanel") + switchPanel(), 0);
    ASSERT_TRUE(session.controls().complete());
    // Connected with every control known: the switches say where they stand.
    EXPECT_EQ(router.requests,
              (std::vector<std::string>{"panel:SwitchPanel SimSafeMasterArm press",
                                        "panel:SwitchPanel SimLandingGearUp press"}));
    router.requests.clear();
    // A one-action switch presses its action on either value, while the others pick the action by
    // position. The encoder's value is a signed number of steps: 3 gives three presses of the
    // first action, and 0xFE, which is -2 as a signed byte, gives two of the second.
    session.received(input(0, 1) + input(0, 0) + input(1, 0) + input(2, 1) + input(3, 0) +
                         input(3, 0, kInputUp) + input(4, 3) + input(4, 0xFE),
                     kMs);
    EXPECT_EQ(
        router.requests,
        (std::vector<std::string>{
            "panel:SwitchPanel SimHookToggle press", "panel:SwitchPanel SimHookToggle press",
            "panel:SwitchPanel SimArmMasterArm press", "panel:SwitchPanel SimLandingGearDown press",
            "panel:SwitchPanel SimICPTILS down", "panel:SwitchPanel SimICPTILS up",
            "panel:SwitchPanel SimHsiHdgIncBy1 press", "panel:SwitchPanel SimHsiHdgIncBy1 press",
            "panel:SwitchPanel SimHsiHdgIncBy1 press", "panel:SwitchPanel SimHsiHdgDecBy1 press",
            "panel:SwitchPanel SimHsiHdgDecBy1 press"}));
    EXPECT_TRUE(errorsOf(session, kMs).empty());
    // Counts requests, not input messages: the eight inputs made 11 requests, the encoder's two
    // messages alone making five, and the sync on connect made 2 more, so 13.
    EXPECT_EQ(session.controls().counts().taken, 13u);
}

TEST(PanelControls, KeypadKeysAreHeldAndARepeatedDownIsOne) {
    Router router;
    PanelSession session(0, router.settings(), false);
    session.received(hello("IcpKeypad") + control(1, 0, ControlKind::Keypad,
                                                  {"SimICPTILS", "SimICPALOW", "SimICPFAck"}),
                     0);
    // For a keypad the value names the key. Key 2 is said down twice and asks only once, and each
    // key's "up" is matched to its own hold, so five inputs make four requests in the order they
    // came.
    session.received(input(0, 2) + input(0, 2) + input(0, 0) + input(0, 2, kInputUp) +
                         input(0, 0, kInputUp),
                     kMs);
    EXPECT_EQ(router.requests, (std::vector<std::string>{"panel:IcpKeypad SimICPFAck down",
                                                         "panel:IcpKeypad SimICPTILS down",
                                                         "panel:IcpKeypad SimICPFAck up",
                                                         "panel:IcpKeypad SimICPTILS up"}));
}

// Messages that are not what they say: each answered with its error and its control, nothing
// handed on.
struct Refused {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must differ from the other cases' names.
    const char* name;
    Bytes bytes;
    ErrorCode code;
    // The control number the error must carry, which is the one the message itself claimed, even
    // where no such control was declared, as with 9.
    std::uint8_t control;
};

class RefusedInputs : public testing::TestWithParam<Refused> {};

TEST_P(RefusedInputs, AreAnsweredWithTheirErrorAndHandNothingOn) {
    Router router;
    PanelSession session(0, router.settings(), false);
    session.received(hello("SwitchPanel") + switchPanel(), 0);
    // Drops the two presses of the connect sync, so that whatever is left afterwards can only come
    // from the refused message.
    router.requests.clear();
    session.received(GetParam().bytes, kMs);
    EXPECT_TRUE(router.requests.empty());
    const auto errors = errorsOf(session, kMs);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, GetParam().code);
    EXPECT_EQ(errors[0].second, GetParam().control);
}

// The raw payloads break one rule each. An unsigned input is exactly three bytes: control, value,
// state. A declaration is count, index, kind, flags, number of actions, current position, this
// action's position, then the name, so {1, 1, ...} is index 1 where only index 0 exists, and a 1
// in the seventh byte is a second action where one was announced. A well-formed input for a
// position that does not exist, such as 3 on a three-position switch, is UnknownControl rather
// than BadControl.
INSTANTIATE_TEST_SUITE_P(
    PanelControls, RefusedInputs,
    testing::Values(
        Refused{"UnknownControl", input(9, 0), ErrorCode::UnknownControl, 9},
        Refused{"PositionPastTheSwitch", input(1, 3), ErrorCode::UnknownControl, 1},
        Refused{"InputTooShort", message(MessageType::Input, {1, 0}), ErrorCode::BadControl, 1},
        Refused{"InputTooLong", message(MessageType::Input, {1, 0, 1, 0}), ErrorCode::BadControl,
                1},
        Refused{"StateNeitherUpNorDown", message(MessageType::Input, {3, 0, 7}),
                ErrorCode::BadControl, 3},
        Refused{"ControlWithoutName", message(MessageType::Control, {1, 0, 1, 0, 1, 0, 0}),
                ErrorCode::BadControl, 0},
        Refused{"ControlOfNoKind", message(MessageType::Control, {1, 0, 9, 0, 1, 0, 0, 'X'}),
                ErrorCode::BadControl, 0},
        Refused{"ControlPastTheCount", message(MessageType::Control, {1, 1, 1, 0, 1, 0, 0, 'X'}),
                ErrorCode::BadControl, 1},
        Refused{"ActionPastThePositions", message(MessageType::Control, {1, 0, 1, 0, 1, 0, 1, 'X'}),
                ErrorCode::BadControl, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PanelControls, RouterRefusalIsToldToTheBoard) {
    Router router;
    // Set before the hello, so the two sync presses are refused as well; their errors are taken
    // out below, which leaves exactly one for the button.
    router.accept = false;
    PanelSession session(0, router.settings(), false);
    session.received(hello("SwitchPanel") + switchPanel(), 0);
    errorsOf(session, 0); // the sync's refusals
    session.received(input(3, 0), kMs);
    const auto errors = errorsOf(session, kMs);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], std::make_pair(ErrorCode::InputRefused, std::uint8_t{3}));
}

TEST(PanelControls, InputBeforeTheHelloIsRefused) {
    Router router;
    PanelSession session(0, router.settings(), false);
    // A control's index means nothing before the board has said who it is and what it has, so the
    // answer is HelloFirst rather than UnknownControl.
    session.received(input(0, 1), 0);
    EXPECT_TRUE(router.requests.empty());
    FlightDataState state;
    MessageReader reader;
    reader.feed(session.takeOutput(state, 1, 0));
    const auto answer = reader.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload[0], static_cast<std::uint8_t>(ErrorCode::HelloFirst));
}

TEST(PanelControls, SyncFollowsThePositionsAndSkipsControlsThatOptOut) {
    Router router;
    PanelSession session(0, router.settings(), false);
    session.received(hello("SwitchPanel") +
                         control(3, 0, ControlKind::Switch, {"SimGearUp", "SimGearDown"}, 1) +
                         control(3, 1, ControlKind::Selector, {"A", "B", "C"}, 2, kControlNoSync) +
                         control(3, 2, ControlKind::Switch3, {"Arm", "Safe", "Sim"}, 0),
                     0);
    // Moves control 0 from position 1 to 0 and control 2 from 0 to 2. The sync below has to say
    // these new positions and not the declared ones. The selector stands at "C" but was declared
    // with kControlNoSync, so it stays out.
    session.received(input(0, 0) + input(2, 2), kMs);
    router.requests.clear();
    session.syncSwitches(2 * kMs);
    EXPECT_EQ(router.requests, (std::vector<std::string>{"panel:SwitchPanel SimGearUp press",
                                                         "panel:SwitchPanel Sim press"}));
}

TEST(PanelControls, SyncOffPressesNothing) {
    Router router;
    PanelInputSettings settings = router.settings();
    // Turns off both occasions for a sync: the one when the last declaration arrives and the
    // explicit syncSwitches() call. Moving a switch is not covered by this test.
    settings.sync = false;
    PanelSession session(0, settings, false);
    session.received(hello("SwitchPanel") + switchPanel(), 0);
    session.syncSwitches(kMs);
    EXPECT_TRUE(router.requests.empty());
}

// The usual order: the server and the boards start, then the pilot starts the simulator with its
// bridge. The switches' positions the board said on connect were refused ("no bridge is
// connected"); once the bridge is there they are said again, once per connection, where the
// switches stand by then, through the same router a server has.
TEST(PanelControls, SwitchesSayWhereTheyStandWhenABridgeComes) {
    struct Case {
        const char* name;
        bool sync;
        bool unplugged;                 // the board's line is lost before the bridge comes
        // Serves both as the expected answers and, by its size, as the number of keys the link
        // must have been given; empty means the bridge's arrival causes nothing.
        std::vector<std::string> typed; // what each bridge connection is handed
    };
    const std::vector<Case> cases{
        {"sync on", true, false, {"SimArmMasterArm", "SimLandingGearDown"}},
        {"--panel-sync off", false, false, {}},
        {"board unplugged", true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeKeyLink link;
        link.setConnected(false);
        InputRouter router;
        router.setLink(&link);
        // Every switch action is bound, so the missing bridge is the only reason left for a
        // refusal. The button's and encoder's actions are not bound, as this test sends no input
        // for them.
        router.setBindings(parseKeyFile("SimHookToggle -1 0 0X23 0 0 0 1 \"Hook\"\n"
                                        "SimArmMasterArm -1 0 0X1E 2 0 0 1 \"Arm\"\n"
                                        "SimSafeMasterArm -1 0 0X1F 2 0 0 1 \"Safe\"\n"
                                        "SimSimMasterArm -1 0 0X32 2 0 0 1 \"Sim\"\n"
                                        "SimLandingGearUp -1 0 0X22 0 0 0 1 \"Gear up\"\n"
                                        "SimLandingGearDown -1 0 0X22 1 0 0 1 \"Gear down\"\n")
                               .bindings);
        // Every answer: the action alone when taken, with the reason when refused.
        std::vector<std::string> answers;
        // Sees what the router answered, while link.sent shows what really reached the bridge.
        // Both are needed: a refused request has an answer but must leave link.sent empty.
        router.onHandled([&answers](const ActionRequest& request, const ActionAnswer& answer) {
            answers.push_back(request.action.toStdString() +
                              (answer.accepted ? "" : ": " + answer.reason.toStdString()));
        });
        PanelInputSettings settings;
        settings.handle = [&router](const ActionRequest& request) {
            return router.handle(request);
        };
        settings.release = [&router](const QString& source) { router.releaseAll(source); };
        settings.sync = c.sync;
        PanelSession session(0, settings, false);
        std::int64_t now = 0;
        int arrivals = 0;
        router.onBridgeConnected([&] {
            ++arrivals;
            session.syncSwitches(now);
        });

        // Connected at SAFE with the lever up, then armed and the lever put down, all before any
        // bridge: every request is refused, nothing is sent.
        session.received(hello("SwitchPanel") + switchPanel(1, 0), now);
        now = kMs;
        session.received(input(1, 0) + input(2, 1), now);
        const std::string noBridge = ": no bridge is connected";
        // Expected in the order the requests arose: first, when sync is on, the two positions told
        // on connect, then the two moves. With sync off the moves are still asked for and refused;
        // only the positions on connect are missing.
        std::vector<std::string> refused{"SimArmMasterArm" + noBridge,
                                         "SimLandingGearDown" + noBridge};
        if (c.sync)
            refused.insert(refused.begin(),
                           {"SimSafeMasterArm" + noBridge, "SimLandingGearUp" + noBridge});
        EXPECT_EQ(answers, refused);
        EXPECT_TRUE(link.sent.empty());
        answers.clear();
        // After a restart the session must have no switch positions to say, even though the board
        // had declared them, since nobody knows where the switches of a lost board stand.
        if (c.unplugged)
            session.restart();

        now = 2 * kMs;
        // The router calls back from within this call, so the arrival and the answers can be
        // checked at once, without waiting.
        link.setConnected(true);
        EXPECT_EQ(arrivals, 1);
        EXPECT_EQ(answers, c.typed);
        // Typed one at a time, nothing more: the link saying again that it is connected is the
        // same connection.
        for (std::size_t i = 0; i < c.typed.size(); ++i) {
            // Both presses are accepted at once, but the router hands the link the second key only
            // after the first was typed: one sent key, then two. It is an assertion because
            // typeLast() needs a key to type.
            ASSERT_EQ(link.sent.size(), i + 1);
            link.typeLast();
        }
        link.setConnected(true);
        EXPECT_EQ(answers, c.typed);
        EXPECT_EQ(link.sent.size(), c.typed.size());

        // The bridge leaves and comes back (the simulator restarted): said again.
        answers.clear();
        now = 3 * kMs;
        // Losing the bridge must not make the session forget the positions: the board sends
        // nothing in between, yet the same two actions are said on the second arrival.
        link.setConnected(false);
        link.setConnected(true);
        EXPECT_EQ(arrivals, 2);
        EXPECT_EQ(answers, c.typed);
    }
}

// A held button is let go when the board goes, however it goes.
TEST(PanelControls, HoldsAreReleasedWhenTheBoardGoes) {
    struct Case {
        const char* how;
        std::function<void(PanelSession&)> go;
    };
    // Four ways to lose a board, each called with the button held since time 0. The silent case
    // asks one millisecond past kSilentNs, counted from that last message. The hello case shows
    // that a board which starts over cannot be relied on to send the "up" of a hold from before.
    const std::vector<Case> cases{
        {"line reopened", [](PanelSession& s) { s.restart(); }},
        {"silent", [](PanelSession& s) { s.releaseIfSilent(PanelSession::kSilentNs + kMs); }},
        {"reset (hello again)", [](PanelSession& s) { s.received(hello("SwitchPanel"), 2 * kMs); }},
        {"forgotten", [](PanelSession& s) { s.gone(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Router router;
        PanelSession session(0, router.settings(), false);
        session.received(hello("SwitchPanel") + switchPanel() + input(3, 0), 0);
        c.go(session);
        // The whole source is let go with one release, not with an "up" request per key. It goes
        // by the name from the hello, so it has to match the source the requests were made under.
        EXPECT_EQ(router.released, std::vector<std::string>{"panel:SwitchPanel"});
        // Nothing held any more: going again lets go of nothing.
        session.gone();
        EXPECT_EQ(router.released.size(), 1u);
    }
}

// A key of a control that says its holds again (a UDP board's) is let go once it has not been
// said down for the bound: the datagram with its "up" was lost. Other controls keep theirs.
TEST(PanelControls, HeldKeysNotSaidAgainAreLetGoAtTheBound) {
    // In nanoseconds, like the times passed to the session.
    const std::int64_t bound = std::int64_t{kHeldAgainBoundMs} * kMs;
    struct Case {
        const char* what;
        std::uint8_t flags;
        std::vector<std::string> atTheBound; // the requests once the bound passed
    };
    const std::vector<Case> cases{
        {"said again",
         kControlHeldAgain,
         {"panel:Keys SimICPTILS down", "panel:Keys SimICPALOW down", "panel:Keys SimICPTILS up"}},
        {"not said again", 0, {"panel:Keys SimICPTILS down", "panel:Keys SimICPALOW down"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Router router;
        PanelSession session(0, router.settings(), false);
        // Keys 0 and 1 down at 0; key 1 said down again at 3/4 of the bound.
        session.received(
            hello("Keys") +
                control(1, 0, ControlKind::Keypad, {"SimICPTILS", "SimICPALOW"}, 0, c.flags) +
                input(0, 0) + input(0, 1),
            0);
        // Already held, so this asks for nothing, but it restarts key 1's time: its bound is now
        // at 7/4 of the bound, while key 0's stays at the bound itself.
        session.received(input(0, 1), bound * 3 / 4);
        EXPECT_EQ(router.requests.size(), 2u);
        // The session has to ask to be woken no later than key 0's bound. Otherwise a silent board
        // would leave nothing to trigger the release in time.
        if (c.flags)
            EXPECT_LE(*session.nextWakeNs(), bound);
        // Called for its time only. One nanosecond before the bound key 0 is still held; exactly
        // at the bound it goes, so the limit is inclusive.
        errorsOf(session, bound - 1);
        EXPECT_EQ(router.requests.size(), 2u);
        errorsOf(session, bound);
        EXPECT_EQ(router.requests, c.atTheBound);
        // Key 1 goes at its own bound; a key let go and said down again is held again.
        errorsOf(session, 10 * bound);
        // Shows the two states apart. With the flag, key 0 was let go, so this is a new "down",
        // the fifth request after key 1's "up". Without it, key 0 has been held all along and the
        // "down" is a mere repeat, leaving two requests.
        session.received(input(0, 0), 10 * bound);
        if (c.flags) {
            EXPECT_EQ(router.requests.size(), 5u);
            EXPECT_EQ(router.requests[3], "panel:Keys SimICPALOW up");
            EXPECT_EQ(router.requests[4], "panel:Keys SimICPTILS down");
        } else {
            EXPECT_EQ(router.requests.size(), 2u);
        }
        // Expired keys go up one by one through handle. Releasing the whole source would also let
        // go of keys that are still being said down, such as key 1 at the first bound.
        EXPECT_TRUE(router.released.empty());
    }
}

Signature signed_(const PanelInputKey& key, const Nonce& nonce, Input input,
                  std::uint32_t sequence) {
    // The sequence goes in before the MAC is computed, because inputMac gets it only through the
    // input; the MAC is then filled in beside it. The input is a copy, so the caller can sign the
    // same one again with other sequences.
    input.signature = Signature{sequence, {}};
    input.signature->mac = inputMac(key, nonce, input);
    return *input.signature;
}

// Over UDP: inputs signed with the key, the session's nonce and a rising sequence are taken;
// the others are refused and counted by what was wrong.
TEST(PanelControls, UdpInputsMustBeSignedFreshly) {
    PanelInputKey key{};
    key.fill(0x5A);
    PanelInputKey other = key;
    // Differs from the key in a single bit, the smallest difference that must still be refused.
    other[0] ^= 1;
    Router router;
    PanelInputSettings settings = router.settings();
    settings.key = key;
    PanelSession session(0, settings, true);
    session.received(hello("WifiPanel") + control(1, 0, ControlKind::Button, {"SimICPTILS"}), 0);
    errorsOf(session, 0);
    // Tells whether the input was handed on. The state sent is given apart from the signature,
    // which lets a test send "up" with a signature made for "down".
    const auto send = [&](std::optional<Signature> signature, std::uint8_t state = kInputDown) {
        router.requests.clear();
        session.received(input(0, 0, state, signature), kMs);
        return !router.requests.empty();
    };
    const Input down{0, 0, kInputDown, std::nullopt};
    const Input up{0, 0, kInputUp, std::nullopt};
    EXPECT_TRUE(send(signed_(key, kNonce, down, 1)));
    // From here to the gap the inputs sent are all "up" while the button is held, so each would
    // make a request if it were taken. A repeated "down" could make none merely because the key is
    // already down, and would prove nothing about the signature.
    EXPECT_FALSE(send(signed_(key, kNonce, up, 1), kInputUp));   // replayed sequence
    EXPECT_FALSE(send(signed_(other, kNonce, up, 2), kInputUp)); // another key
    EXPECT_FALSE(send(signed_(key, Nonce{}, up, 2), kInputUp));  // another session
    EXPECT_FALSE(send(signed_(key, kNonce, down, 2), kInputUp)); // the state changed
    EXPECT_FALSE(send(std::nullopt, kInputUp));                  // unsigned
    EXPECT_TRUE(send(signed_(key, kNonce, up, 7), kInputUp));    // a gap is fine
    const PanelControls::Counts& counts = session.controls().counts();
    // The "down" with sequence 1 and the "up" with sequence 7. The replay has a correct MAC and is
    // counted apart from the forged three: other key, other nonce, changed state.
    EXPECT_EQ(counts.taken, 2u);
    EXPECT_EQ(counts.replayed, 1u);
    EXPECT_EQ(counts.forged, 3u);
    EXPECT_EQ(counts.unsigned_, 1u);
    const auto errors = errorsOf(session, kMs);
    // One replayed, three forged and one unsigned make five. The board gets the same code for all
    // of them; only the server's counts tell the reasons apart.
    EXPECT_EQ(errors.size(), 5u);
    for (const auto& error : errors)
        EXPECT_EQ(error.first, ErrorCode::NotAuthenticated);
}

TEST(PanelControls, UdpHelloGetsANonceAndAServerWithoutAKeyRefusesInputs) {
    Router router;
    // The last argument makes this a UDP session, which is what brings the Session message, and
    // Router's settings leave the key unset.
    PanelSession session(0, router.settings(), true);
    session.received(hello("WifiPanel") + control(1, 0, ControlKind::Button, {"SimICPTILS"}), 0);
    FlightDataState state;
    MessageReader reader;
    reader.feed(session.takeOutput(state, 1, 0));
    std::optional<Message> nonce;
    while (auto next = reader.next()) {
        if (next->type == MessageType::Session)
            nonce = next;
    }
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->payload, Bytes(kNonce.begin(), kNonce.end()));
    PanelInputKey key{};
    session.received(input(0, 0, kInputDown, signed_(key, kNonce, {0, 0, kInputDown, {}}, 1)), kMs);
    EXPECT_TRUE(router.requests.empty());
    // Counted as unsigned although the input carries a signature: with no key on the server there
    // is nothing to check it against, so it is treated as having none.
    EXPECT_EQ(session.controls().counts().unsigned_, 1u);
}

TEST(PanelControls, BindingsOverrideTheSketchsActions) {
    // A line names board.control or board.control.position. These change the button and the gear
    // lever's position 1, while the line for another board must have no effect.
    auto bindings = std::make_shared<PanelBindings>(PanelBindings::parse(
        "SwitchPanel.3 = SimICPALOW\nSwitchPanel.2.1 = SimGearDownNow\nOther.3 = SimNo\n"));
    Router router;
    PanelInputSettings settings = router.settings();
    settings.bindings = bindings;
    PanelSession session(0, settings, false);
    // The lever is declared at position 1, so the sync itself must already use the bound action.
    // The arm switch has no line and keeps the action the board declared.
    session.received(hello("SwitchPanel") + switchPanel(1, 1), 0);
    session.received(input(3, 0), kMs);
    EXPECT_EQ(router.requests, (std::vector<std::string>{"panel:SwitchPanel SimSafeMasterArm press",
                                                         "panel:SwitchPanel SimGearDownNow press",
                                                         "panel:SwitchPanel SimICPALOW down"}));
    // Listed by control index. The action shown is the one in force at the current position, with
    // the binding applied, not the name from the declaration.
    const QJsonArray status = session.controls().statusJson();
    EXPECT_EQ(status[2].toObject()[QStringLiteral("action")].toString(),
              QStringLiteral("SimGearDownNow"));
    EXPECT_EQ(status[2].toObject()[QStringLiteral("position")].toInt(), 1);
}

TEST(PanelBindings, BadLinesAreNamedAndTheRestTaken) {
    // Comments and blank lines are skipped but still counted in the numbering. Control and
    // position are read from the end of the name, so "My.Panel.2.1" is position 1 of control 2 on
    // "My.Panel". Without a position 0 is meant, which makes "SwitchPanel.0.0" a second binding of
    // "SwitchPanel.0": it is reported and the first one stays. 300 does not fit the single byte a
    // control index has in the messages.
    const PanelBindings bindings = PanelBindings::parse("# panel bindings\n"
                                                        "\n"
                                                        "SwitchPanel.0 = SimHookToggle\n"
                                                        "SwitchPanel = SimX\n"
                                                        "SwitchPanel.x = SimX\n"
                                                        ".1 = SimX\n"
                                                        "SwitchPanel.1 =\n"
                                                        "SwitchPanel.1 = two words\n"
                                                        "My.Panel.2.1 = SimGearDown  # comment\n"
                                                        "SwitchPanel.0.0 = SimAgain\n"
                                                        "SwitchPanel.300 = SimX\n");
    ASSERT_EQ(bindings.bindings().size(), 2u);
    EXPECT_EQ(bindings.action(QStringLiteral("SwitchPanel"), 0, 0),
              QStringLiteral("SimHookToggle"));
    EXPECT_EQ(bindings.action(QStringLiteral("My.Panel"), 2, 1), QStringLiteral("SimGearDown"));
    // A binding holds for its own position only; the control's other positions come back empty, so
    // the caller falls back to the declared action.
    EXPECT_FALSE(bindings.action(QStringLiteral("My.Panel"), 2, 0));
    QStringList lines;
    // Keeps what stands before the first colon of each problem, so the test fixes which lines are
    // named and in what order, but not the wording of the reasons.
    for (const QString& problem : bindings.problems())
        lines.append(problem.section(QLatin1Char(':'), 0, 0));
    EXPECT_EQ(lines, (QStringList{QStringLiteral("line 4"), QStringLiteral("line 5"),
                                  QStringLiteral("line 6"), QStringLiteral("line 7"),
                                  QStringLiteral("line 8"), QStringLiteral("line 10"),
                                  QStringLiteral("line 11")}));
}

} // namespace
} // namespace zavrix

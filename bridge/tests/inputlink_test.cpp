// The input link's core, natively: the payloads, both sessions as functions, and the player
// typing on time into a recording output.

#include "core/inputlink.h"
#include "core/inputplayer.h"
#include "linux/opensslauthenticator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zavrix::mirror {
namespace {

const Key kKey{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const Key kOtherKey{9};

Nonce nonceOf(std::uint8_t seed) {
    Nonce nonce{};
    nonce.fill(seed);
    return nonce;
}

InputCommand press(std::uint32_t id, std::vector<KeyStroke> strokes, std::uint16_t holdMs = 40) {
    return {id, KeyAction::Press, holdMs, std::move(strokes)};
}

TEST(InputPayloads, CommandsAndResultsComeBackAsTheyWent) {
    const std::vector<InputCommand> commands{
        press(1, {{0x1E, 0}}),
        press(0xffffffff, {{0x2E, kModShift | kModCtrl | kModAlt}, {0xC8, 0}}, 65535),
        {7, KeyAction::Down, 0, {{0x39, kModCtrl}}},
        {7, KeyAction::Up, 0, {}},
    };
    for (const auto& command : commands) {
        const auto decoded = decodeCommand(encodeCommand(command));
        ASSERT_TRUE(decoded) << decoded.reason();
        EXPECT_EQ(*decoded, command);
    }
    const std::vector<InputResult> results{{1, InputOutcome::Typed, ""},
                                           {2, InputOutcome::NotInFront, kNotInFrontReason},
                                           {3, InputOutcome::Released, "held too long"}};
    for (const auto& result : results) {
        const auto decoded = decodeResult(encodeResult(result));
        ASSERT_TRUE(decoded) << decoded.reason();
        EXPECT_EQ(*decoded, result);
    }
    // A reason that is too long is cut to kMaxReasonLength on the way, not refused, so its length
    // cannot cost the result itself.
    const auto longReason =
        decodeResult(encodeResult({4, InputOutcome::Failed, std::string(999, 'x')}));
    ASSERT_TRUE(longReason);
    EXPECT_EQ(longReason->reason.size(), kMaxReasonLength);
}

TEST(InputPayloads, MalformedCommandsAreRefused) {
    // Ten bytes: the id in 0 to 3, the action in 4, the hold in 5 and 6, the number of strokes in
    // 7, then a scan code and a modifier byte for each stroke, here 8 and 9. The cases below
    // change these by index.
    const Bytes good = encodeCommand(press(5, {{0x1E, kModShift}}));
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases{
        {"empty", {}},
        {"cut in the header", Bytes(good.begin(), good.begin() + 5)},
        {"cut in a stroke", Bytes(good.begin(), good.end() - 1)},
        {"a byte after it",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }()},
        {"unknown action",
         [&] {
             Bytes b = good;
             b[4] = 9;
             return b;
         }()},
        {"no stroke for a press",
         [&] {
             // The header alone with a count of 0: the length is right, and it is refused because
             // a press needs a stroke. An Up without strokes is valid.
             Bytes b(good.begin(), good.begin() + 8);
             b[7] = 0;
             return b;
         }()},
        {"three strokes",
         [&] {
             Bytes b = good;
             b[7] = 3;
             // Two strokes more, so count and length agree at three; only the limit of two is left
             // to refuse it.
             b.insert(b.end(), {2, 0, 3, 0});
             return b;
         }()},
        {"scan code 0",
         [&] {
             Bytes b = good;
             b[8] = 0;
             return b;
         }()},
        {"unknown modifier",
         [&] {
             Bytes b = good;
             b[9] = 8;
             return b;
         }()},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decodeCommand(c.bytes)) << c.what;
    // Byte 4 holds the outcome and byte 5 the length of the reason: "ab" makes it 2, so 3 asks for
    // a byte that is not there.
    Bytes result = encodeResult({1, InputOutcome::Typed, "ab"});
    result[5] = 3; // longer than what follows
    EXPECT_FALSE(decodeResult(result));
    result = encodeResult({1, InputOutcome::Typed, ""});
    result[4] = 0;
    EXPECT_FALSE(decodeResult(result));
}

// Both ends wired back to back.
struct Pair {
    OpenSslAuthenticator serverAuth{kKey};
    OpenSslAuthenticator bridgeAuth;
    InputServerSession server;
    InputBridgeSession bridge;
    Bytes toServer, toBridge;
    explicit Pair(const Key& bridgeKey = kKey, std::uint8_t bridgeSeed = 1)
        : bridgeAuth(bridgeKey)
        , server(serverAuth, nonceOf(200))
        , bridge(bridgeAuth, nonceOf(bridgeSeed)) {
        // The bridge speaks first, so a new Pair already has its hello waiting in toServer.
        bridge.start(toServer);
    }
    // Moves bytes both ways until neither side has more; false when one side closes.
    bool exchange() {
        while (!toServer.empty() || !toBridge.empty()) {
            // The buffer is emptied before the bytes are handed over, so nothing is delivered
            // twice. What the server answers goes to toBridge and is delivered in the same round.
            Bytes bytes = std::exchange(toServer, {});
            if (!bytes.empty() && !server.receive(bytes, 0, toBridge))
                return false;
            bytes = std::exchange(toBridge, {});
            if (!bytes.empty() && !bridge.receive(bytes, 0, toServer))
                return false;
        }
        return true;
    }
};

TEST(InputSessions, CommandsGoOnlyOnceBothEndsProvedThemselves) {
    Pair pair;
    // Nothing can be sent before the bridge's hello was answered and the bridge answered back.
    pair.server.send(press(1, {{0x1E, 0}}), pair.toBridge);
    EXPECT_TRUE(pair.toBridge.empty());
    ASSERT_TRUE(pair.exchange());
    ASSERT_TRUE(pair.server.ready());
    ASSERT_TRUE(pair.bridge.ready());
    // The command offered too early was dropped, not held back until the ends were ready.
    EXPECT_TRUE(pair.bridge.takeCommands().empty());

    const InputCommand command = press(42, {{0x2E, kModCtrl}, {0xCB, 0}});
    pair.server.send(command, pair.toBridge);
    ASSERT_TRUE(pair.exchange());
    EXPECT_EQ(pair.bridge.takeCommands(), std::vector<InputCommand>{command});
    pair.bridge.sendResult({42, InputOutcome::Typed, ""}, pair.toServer);
    ASSERT_TRUE(pair.exchange());
    EXPECT_EQ(pair.server.takeResults(), (std::vector<InputResult>{{42, InputOutcome::Typed, ""}}));
    EXPECT_EQ(pair.server.counters().total() + pair.bridge.counters().total(), 0u);
}

TEST(InputSessions, ACommandRecordedOnOneConnectionIsNotTypedOnAnother) {
    Pair first;
    ASSERT_TRUE(first.exchange());
    first.server.send(press(1, {{0x1E, 0}}), first.toBridge);
    // A copy of the bytes before they are delivered, as a recorder on the wire would have them.
    const Bytes recorded = first.toBridge;

    // Same key and same server nonce; only the bridge's nonce is made from 2 in place of 1. That
    // alone must make the recorded message invalid here.
    Pair second(kKey, 2);
    ASSERT_TRUE(second.exchange());
    // True: a forged message is dropped and counted, but the connection stays open.
    ASSERT_TRUE(second.bridge.receive(recorded, 0, second.toServer));
    EXPECT_TRUE(second.bridge.takeCommands().empty());
    EXPECT_EQ(second.bridge.counters().forged, 1u);
    // And played again on its own connection it is a replay.
    ASSERT_TRUE(first.bridge.receive(recorded, 0, first.toServer));
    // The first delivery is the genuine one and is taken. The second, byte for byte the same, has
    // a good origin but was seen before, so it is counted as replayed and not as forged.
    ASSERT_EQ(first.bridge.takeCommands().size(), 1u);
    ASSERT_TRUE(first.bridge.receive(recorded, 0, first.toServer));
    EXPECT_TRUE(first.bridge.takeCommands().empty());
    EXPECT_EQ(first.bridge.counters().replayed, 1u);
}

TEST(InputSessions, ARecordedBridgePlayedToTheServerNeverCountsAsThere) {
    Pair genuine;
    const Bytes hello = genuine.toServer;
    ASSERT_TRUE(genuine.exchange());
    // Everything the genuine bridge said after its hello, as a recorder would have it.
    genuine.bridge.keepAlive(genuine.toServer);
    const Bytes later = genuine.toServer;

    OpenSslAuthenticator auth(kKey);
    InputServerSession server(auth, nonceOf(201));
    Bytes answer;
    // The hello is said before the server has spoken, so it cannot depend on the server's nonce
    // and is accepted even when played again. Being ready takes more: a message that fits this
    // server's nonce, 201 and not the 200 of the recorded connection.
    ASSERT_TRUE(server.receive(hello, 0, answer));
    ASSERT_TRUE(server.receive(later, 0, answer));
    EXPECT_FALSE(server.ready());
    EXPECT_GT(server.counters().forged, 0u);
}

TEST(InputSessions, AnotherKeyIsToldAtBothEnds) {
    Pair pair(kOtherKey);
    Bytes hello = std::exchange(pair.toServer, {});
    EXPECT_FALSE(pair.server.receive(hello, 0, pair.toBridge));
    EXPECT_TRUE(pair.server.otherKey());
    EXPECT_EQ(pair.server.problem(), "the bridge uses another key");
    // receive() itself leaves nothing for the bridge; the notice comes from refusal(). The bridge
    // understands it although its key differs, so it must stay readable without a shared key.
    EXPECT_TRUE(pair.toBridge.empty());
    EXPECT_FALSE(pair.bridge.receive(pair.server.refusal(), 0, pair.toServer));
    EXPECT_EQ(pair.bridge.problem(), "the server uses another key");
    EXPECT_FALSE(pair.bridge.ready());
}

TEST(InputSessions, ARefusedBridgeHearsWhy) {
    Pair pair;
    ASSERT_TRUE(pair.exchange());
    pair.server.refuse("another bridge is connected (from 127.0.0.1)", pair.toBridge);
    EXPECT_FALSE(pair.exchange());
    EXPECT_TRUE(pair.bridge.refused());
    EXPECT_EQ(pair.bridge.problem(),
              "the server refused this bridge: another bridge is connected (from 127.0.0.1)");
}

// Records what is typed, with the time, and answers whether the simulator is in front.
class RecordingOutput final : public KeyOutput {
public:
    bool inFront = true;
    std::int64_t now = 0;
    std::vector<std::pair<std::int64_t, KeyEvent>> typed;
    bool simulatorInFront() override { return inFront; }
    std::string type(std::span<const KeyEvent> events) override {
        for (const KeyEvent& event : events)
            typed.push_back({now, event});
        return {};
    }
};

constexpr KeyEvent down(std::uint8_t code, bool extended = false) {
    return {code, extended, true};
}
constexpr KeyEvent up(std::uint8_t code, bool extended = false) {
    return {code, extended, false};
}

// Runs the player until it has nothing left to do, stepping the clock to each wake-up.
void play(InputPlayer& player, RecordingOutput& output, std::int64_t untilMs = 1000000) {
    while (output.now <= untilMs) {
        // The wait until the next wake-up, not a point in time; negative when nothing is left to
        // do.
        const std::int64_t next = player.advance(output.now);
        if (next < 0)
            return;
        // At least 1 ms, or a wait of 0 would keep the clock standing and the loop running
        // forever.
        output.now += std::max<std::int64_t>(next, 1);
    }
}

TEST(InputPlayerTyping, StrokesAreTypedWithTheirModifiersAndHolds) {
    struct Case {
        const char* what;
        InputCommand command;
        std::vector<std::pair<std::int64_t, KeyEvent>> typed;
    };
    // Modifiers go down in the order Ctrl, Shift, Alt, before the key, and come up in reverse
    // after it. The hold counts per stroke: the combination with 20 ms has its first key down from
    // 0 to 20 and its second from 20 to 40. A hold is cut to the longest allowed, 60000 to 10000
    // ms here.
    const std::vector<Case> cases{
        {"a plain key", press(1, {{0x1E, 0}}), {{0, down(0x1E)}, {40, up(0x1E)}}},
        {"shift",
         press(1, {{0x1E, kModShift}}),
         {{0, down(0x2A)}, {0, down(0x1E)}, {40, up(0x1E)}, {40, up(0x2A)}}},
        {"ctrl",
         press(1, {{0x1E, kModCtrl}}),
         {{0, down(0x1D)}, {0, down(0x1E)}, {40, up(0x1E)}, {40, up(0x1D)}}},
        {"alt",
         press(1, {{0x1E, kModAlt}}),
         {{0, down(0x38)}, {0, down(0x1E)}, {40, up(0x1E)}, {40, up(0x38)}}},
        {"all three",
         press(1, {{0x1E, kModShift | kModCtrl | kModAlt}}, 10),
         {{0, down(0x1D)},
          {0, down(0x2A)},
          {0, down(0x38)},
          {0, down(0x1E)},
          {10, up(0x1E)},
          {10, up(0x38)},
          {10, up(0x2A)},
          {10, up(0x1D)}}},
        {"an extended key", press(1, {{0xC8, 0}}), {{0, down(0x48, true)}, {40, up(0x48, true)}}},
        {"a combination",
         press(1, {{0x2E, kModCtrl}, {0x30, 0}}, 20),
         {{0, down(0x1D)},
          {0, down(0x2E)},
          {20, up(0x2E)},
          {20, up(0x1D)},
          {20, down(0x30)},
          {40, up(0x30)}}},
        {"a hold of 300 ms", press(1, {{0x39, 0}}, 300), {{0, down(0x39)}, {300, up(0x39)}}},
        {"a hold past the longest",
         press(1, {{0x39, 0}}, 60000),
         {{0, down(0x39)}, {10000, up(0x39)}}},
    };
    for (const auto& c : cases) {
        RecordingOutput output;
        InputPlayer player(output);
        player.take(c.command);
        play(player, output);
        EXPECT_EQ(output.typed, c.typed) << c.what;
        EXPECT_EQ(player.takeResults(), (std::vector<InputResult>{{1, InputOutcome::Typed, ""}}))
            << c.what;
        EXPECT_FALSE(player.holding()) << c.what;
    }
}

TEST(InputPlayerTyping, NothingIsTypedWhileAnotherWindowIsInFront) {
    RecordingOutput output;
    output.inFront = false;
    InputPlayer player(output);
    player.take(press(3, {{0x1E, kModShift}}));
    play(player, output);
    // Not even the Shift: the window is checked before the first key goes down.
    EXPECT_TRUE(output.typed.empty());
    EXPECT_EQ(player.takeResults(),
              (std::vector<InputResult>{{3, InputOutcome::NotInFront, kNotInFrontReason}}));
    EXPECT_EQ(player.notInFront(), 1u);
}

TEST(InputPlayerTyping, ADownIsHeldUntilItsUpOrTheLongestHold) {
    RecordingOutput output;
    InputPlayer player(output, 500);
    player.take({8, KeyAction::Down, 0, {{0x39, kModShift}}});
    play(player, output, 0);
    // play() left the clock at a later time, but the player itself has only been told of time 0,
    // so 120 is still ahead for it.
    output.now = 120;
    // The Up names no key; its id 8 finds the Down it ends.
    player.take({8, KeyAction::Up, 0, {}});
    play(player, output);
    EXPECT_EQ(output.typed,
              (std::vector<std::pair<std::int64_t, KeyEvent>>{
                  {0, down(0x2A)}, {0, down(0x39)}, {120, up(0x39)}, {120, up(0x2A)}}));
    EXPECT_EQ(player.takeResults(), (std::vector<InputResult>{{8, InputOutcome::Typed, ""},
                                                              {8, InputOutcome::Typed, ""}}));

    // An Up that never comes.
    output.typed.clear();
    output.now = 1000;
    player.take({9, KeyAction::Down, 0, {{0x39, 0}}});
    play(player, output);
    EXPECT_EQ(output.typed, (std::vector<std::pair<std::int64_t, KeyEvent>>{{1000, down(0x39)},
                                                                            {1500, up(0x39)}}));
    // Pressed at 1000, released at 1000 + 500 by the limit given above. Nobody asked for that
    // release, so it is told in a second result, with the outcome Released.
    const auto results = player.takeResults();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].outcome, InputOutcome::Released);
    EXPECT_FALSE(player.holding());
}

TEST(InputPlayerTyping, AKeyTwoCommandsHoldGoesUpOnlyWhenBothLetGo) {
    RecordingOutput output;
    InputPlayer player(output);
    player.take({1, KeyAction::Down, 0, {{0x1E, kModShift}}});
    // Shift is already down for the first command, so no second 0x2A is typed; at 10 ms this press
    // lets go and only 0x30 comes up. Shift goes up with the Down itself, which gets no Up and so
    // ends at the longest hold, 10000 ms.
    player.take(press(2, {{0x30, kModShift}}, 10));
    play(player, output);
    // The press leaves the held Shift down.
    EXPECT_EQ(output.typed, (std::vector<std::pair<std::int64_t, KeyEvent>>{{0, down(0x2A)},
                                                                            {0, down(0x1E)},
                                                                            {0, down(0x30)},
                                                                            {10, up(0x30)},
                                                                            {10000, up(0x1E)},
                                                                            {10000, up(0x2A)}}));
}

TEST(InputPlayerTyping, ReleaseAllLetsGoOfEveryKeyAtOnce) {
    RecordingOutput output;
    InputPlayer player(output);
    player.take({1, KeyAction::Down, 0, {{0xCB, kModCtrl}}});
    player.take(press(2, {{0x1E, kModAlt}}, 1000));
    player.take(press(3, {{0x30, 0}}));
    output.now = 5;
    // One step only: play() would run on until the keys were released. Now the Down holds 0x1D and
    // 0x4B, the second command 0x38 and 0x1E, and the third waits for its turn behind the 1000 ms
    // hold.
    player.advance(output.now);
    output.typed.clear();
    // Keys are counted, not commands: 2 from the Down and 2 from the press. The ordinary keys come
    // up first, so no modifier is let go while a key it belongs to is still down.
    EXPECT_EQ(player.releaseAll("the link to the server was lost"), 4u);
    EXPECT_EQ(output.typed, (std::vector<std::pair<std::int64_t, KeyEvent>>{
                                {5, up(0x1E)}, {5, up(0x4B, true)}, {5, up(0x1D)}, {5, up(0x38)}}));
    EXPECT_FALSE(player.holding());
    EXPECT_EQ(player.advance(10), -1); // the queued press is forgotten
}

TEST(InputPlayerTyping, ABurstIsTypedWholeInOrder) {
    RecordingOutput output;
    InputPlayer player(output);
    // Codes 0x02 to 0x0B in turn, so neighbours differ; press 13 is 0x02 + 3 = 0x05. All are
    // queued before the clock starts.
    for (std::uint32_t i = 0; i < 100; ++i)
        player.take(press(i, {{static_cast<std::uint8_t>(0x02 + i % 10), 0}}, 5));
    play(player, output);
    ASSERT_EQ(output.typed.size(), 200u);
    const auto results = player.takeResults();
    ASSERT_EQ(results.size(), 100u);
    for (std::uint32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(results[i].id, i);
        // Press i owns the events 2i and 2i + 1, which also shows that each key is up before the
        // next goes down: press 13 is events 26 and 27.
        EXPECT_EQ(output.typed[2 * i].second, down(static_cast<std::uint8_t>(0x02 + i % 10)));
        EXPECT_EQ(output.typed[2 * i + 1].second, up(static_cast<std::uint8_t>(0x02 + i % 10)));
    }
}

} // namespace
} // namespace zavrix::mirror

// The mirror's protocol core: a sender session feeding a receiver session byte for byte, and
// what the receiver does with messages that are forged, altered, replayed or malformed.

#include "core/mirrorkey.h"
#include "core/mirrorprotocol.h"
#include "core/mirrorsession.h"
#include "linux/mirroroptions.h"
#include "linux/opensslauthenticator.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

namespace zavrix::mirror {
namespace {

// Each byte differs from its neighbours: the first is 1, the second 8, the last 31 * 7 + 1 = 218,
// which still fits a byte. kOtherKey below is built from this constant, so it has to stay defined
// after it; dynamic initialisation within one source file runs in order of definition.
const Key kKey = [] {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}();

// The areas as a receiver would keep them, and every call that changed them.
class RecordingSink final : public AreaSink {
public:
    // Content is the area in full even for a small change, and range offsets count from its start,
    // so the same offset serves for source and destination.
    void publish(const std::string& name, std::span<const std::uint8_t> content,
                 std::span<const Range> changed, bool whole) override {
        auto& area = areas[name];
        // A name seen for the first time has just been created empty by operator[], so its size
        // differs and it is taken whole, whatever the flag says. The same holds when an area
        // changes size, since its old bytes could not be patched range by range.
        if (whole || area.size() != content.size()) {
            area.assign(content.begin(), content.end());
        } else {
            // Only the ranges named: what a real sink copies must be enough.
            for (const Range& range : changed)
                std::copy_n(content.begin() + range.offset, range.length,
                            area.begin() + range.offset);
        }
        ++publishes;
    }
    void remove(const std::string& name) override {
        areas.erase(name);
        ++removals;
    }
    std::map<std::string, Bytes> areas;
    int publishes = 0;
    int removals = 0;
};

// A sender and a receiver joined by a byte pipe the test can look into.
struct Link {
    // Sets up both ends and runs the handshake, in which the receiver speaks first: its hello goes
    // to the sender, and the outcome is kept in senderOk. A failed handshake is not an assertion
    // here, because the mismatch tests need a link whose sender refuses. Tests that depend on a
    // good start check senderOk or the areas themselves.
    explicit Link(const Key& senderKey = kKey, const Key& receiverKey = kKey,
                  std::vector<std::string> names = {"FalconSharedMemoryArea"},
                  ReceiverRules rules = {})
        : senderAuth(senderKey)
        , receiverAuth(receiverKey)
        , sender(senderAuth, std::move(names))
        , receiver(receiverAuth, sink, nonce, std::move(rules)) {
        Bytes hello;
        receiver.start(hello);
        senderOk = sender.receive(hello, 0);
        // What a refusing sender sends before it closes.
        Bytes reply;
        // Passed on whatever the sender decided, so the receiver can learn why nothing will come.
        // The reply is dropped, since the handshake is over for this link.
        receiver.receive(sender.refusal(), reply);
    }
    // One round: the sender looks at the areas; what it writes reaches the receiver.
    Bytes step(const std::vector<std::optional<Bytes>>& areas, std::int64_t nowMs) {
        // The views point into the caller's vectors and live for this call alone. A nullopt stands
        // for an area that does not exist at the moment, which is different from one of size zero.
        std::vector<std::optional<std::span<const std::uint8_t>>> views;
        for (const auto& area : areas)
            views.push_back(area ? std::optional(std::span<const std::uint8_t>(*area))
                                 : std::nullopt);
        Bytes wire;
        sender.update(views, nowMs, wire);
        Bytes reply;
        receiver.receive(wire, reply);
        // An answer, such as a request for a resync, is with the sender before step returns, but
        // the sender acts on it in the next update. A test therefore sees the effect one step
        // later.
        if (!reply.empty())
            sender.receive(reply, nowMs);
        // Only the bytes from sender to receiver are returned; the reply is not among them.
        return wire;
    }
    // The order of these members matters: they are initialised in the order declared, and the two
    // sessions at the end are built from the nonce, the authenticators and the sink. The fault
    // table writes this nonce out again by hand, so a change here must be made there too.
    Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    OpenSslAuthenticator senderAuth;
    OpenSslAuthenticator receiverAuth;
    RecordingSink sink;
    SenderSession sender;
    ReceiverSession receiver;
    bool senderOk = false;
};

// Describes the first message in the bytes; anything after it is ignored. Callers use headerSize
// and wholeSize to aim at a certain byte or to cut one message out of several.
MessageFrame frameOf(const Bytes& bytes) {
    MessageFrame frame;
    EXPECT_NE(readFrame(bytes, frame), FrameCheck::Bad);
    return frame;
}

// The engine is taken by reference, so two calls in a row give different bytes while a fixed seed
// keeps the run repeatable.
Bytes randomBytes(std::mt19937& random, std::size_t size) {
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// Compares after each round rather than at the end, so a range missed by the sender is reported in
// the round where it happened. The sink copies only the ranges it is told of, which is what makes
// a missed one show.
TEST(MirrorSession, ReceiverHoldsExactlyTheSendersAreaThroughRandomChanges) {
    Link link;
    ASSERT_TRUE(link.senderOk);
    std::mt19937 random(20);
    Bytes area(65536, 0);
    std::int64_t now = 0;
    for (int round = 0; round < 300; ++round) {
        // A few scattered writes, sometimes a burst over a long stretch.
        const int writes = static_cast<int>(random() % 8);
        // Between 0 and 7 writes; with 0 the round checks that an unchanged area stays as it is.
        for (int i = 0; i < writes; ++i) {
            const std::size_t at = random() % area.size();
            // The first argument keeps the write inside the area. In rounds 0, 50, 100 and so on
            // the 70000 exceeds the whole area, so the write runs from its start to the very end;
            // otherwise it is 1 to 40 bytes long.
            const std::size_t length = std::min<std::size_t>(
                area.size() - at, round % 50 == 0 ? 70000 : 1 + random() % 40);
            for (std::size_t j = 0; j < length; ++j)
                area[at + j] = static_cast<std::uint8_t>(random());
        }
        now += 2;
        link.step({area}, now);
        ASSERT_EQ(link.sink.areas["FalconSharedMemoryArea"], area) << "round " << round;
    }
    EXPECT_EQ(link.receiver.counters().total(), 0u);
}

TEST(MirrorSession, AnUnchangedAreaCostsOnlyKeepAlives) {
    Link link;
    const Bytes area(1948, 7);
    link.step({area}, 0);
    Bytes wire;
    for (std::int64_t now = 2; now < 1000; now += 2) {
        const Bytes step = link.step({area}, now);
        wire.insert(wire.end(), step.begin(), step.end());
    }
    // One keep-alive at 500 ms (the next is due at 1000): a header and a MAC, nothing else.
    const MessageFrame frame = frameOf(wire);
    EXPECT_EQ(frame.payloadLength, 0u);
    // The first frame being as long as everything collected proves that there was exactly one
    // message, which frameOf alone would not show.
    EXPECT_EQ(frame.wholeSize(), wire.size());
    // The four header bytes are the version, the type, a length of 0 and a sequence number still
    // small enough for one byte of varint.
    EXPECT_LE(wire.size(), 4 + kMacSize);
}

TEST(MirrorSession, AreaGoneRemovesItAndItComesBackWhole) {
    Link link;
    // randomBytes wants an engine it can modify, and a temporary cannot bind to that reference.
    // Dereferencing the pointer gives an lvalue, and the engine lives until the end of this
    // statement.
    const Bytes area = randomBytes(*std::make_unique<std::mt19937>(1), 3000);
    link.step({area}, 0);
    ASSERT_EQ(link.sink.areas.count("FalconSharedMemoryArea"), 1u);
    link.step({std::nullopt}, 2);
    EXPECT_EQ(link.sink.areas.count("FalconSharedMemoryArea"), 0u);
    EXPECT_EQ(link.sink.removals, 1);
    Bytes larger = area;
    // Coming back at another size, 5000 instead of 3000, shows that nothing of the old copy is
    // needed: a sender that sent only the differences from before would leave the receiver short.
    larger.resize(5000, 9);
    link.step({larger}, 4);
    EXPECT_EQ(link.sink.areas["FalconSharedMemoryArea"], larger);
}

TEST(MirrorSession, SeveralAreasEachUnderItsOwnName) {
    Link link(kKey, kKey, {"FalconSharedMemoryArea", "FalconSharedMemoryArea2", "OSB"});
    std::mt19937 random(3);
    // The sizes differ widely on purpose: b is larger than the 65536 bytes of the random test, and
    // c is all zeroes. An area that never arrived would read as an empty vector from the map,
    // which is not equal to ten zeroes, so c cannot pass by accident.
    const Bytes a = randomBytes(random, 1948), b = randomBytes(random, 100000), c(10, 0);
    link.step({a, b, c}, 0);
    EXPECT_EQ(link.sink.areas["FalconSharedMemoryArea"], a);
    EXPECT_EQ(link.sink.areas["FalconSharedMemoryArea2"], b);
    EXPECT_EQ(link.sink.areas["OSB"], c);
}

TEST(MirrorSession, SnapshotEveryFewSecondsPutsRightAReceiverChangedByOthers) {
    Link link;
    const Bytes area(4096, 5);
    link.step({area}, 0);
    // Something else wrote into the receiver's copy; the sender cannot know.
    link.sink.areas["FalconSharedMemoryArea"][10] = 99;
    // The sender is shown the same content as before, so by comparison alone it would have nothing
    // to send. Only the snapshot that falls due at this time can turn the 99 back into 5.
    link.step({area}, kSnapshotPeriodMs);
    EXPECT_EQ(link.sink.areas["FalconSharedMemoryArea"], area);
}

TEST(MirrorSession, SenderWithAnotherKeyIsToldSo) {
    Key other = kKey;
    // A single bit is enough: the first byte goes from 1 to 0. The sender notices while reading
    // the hello, before any area is sent.
    other[0] ^= 1;
    Link link(other, kKey);
    EXPECT_FALSE(link.senderOk);
    EXPECT_NE(link.sender.problem().find("another key"), std::string::npos);
}

// Faults: each one a message (or bytes) put into the stream after a good start.
struct Fault {
    // Becomes part of the test's name, where GoogleTest allows only letters, digits and
    // underscores, and no name twice in one table.
    const char* name;
    // Given the good message the sender would send next (a delta) and a writer holding the
    // right key and nonce, the bytes the attacker puts on the wire.
    std::function<Bytes(const Bytes& good, MessageWriter& forger, const Bytes& earlier)> make;
    // A pointer to member lets each row choose the one counter that must go up. The total is
    // checked as well, so a message counted under the wrong reason, or under two, fails the test.
    std::uint64_t DropCounters::*counter;
    bool streamEnds = false; // the stream cannot be followed after it
};

// Builds a signed data message with a single range: area id, flag, offset, length, then the bytes.
// The length claimed and the number of bytes given are separate so that a row can make them
// disagree. The filler 0xee differs from the 1 the area is filled with, so a range wrongly applied
// would be seen. The id is written as one byte.
Bytes dataMessage(MessageWriter& writer, std::uint16_t id, std::uint32_t offset,
                  std::uint32_t length, std::size_t bytesGiven) {
    Bytes payload;
    payload.push_back(static_cast<std::uint8_t>(id));
    payload.push_back(kCommitFlag);
    putVarint(payload, offset);
    putVarint(payload, length);
    payload.insert(payload.end(), bytesGiven, 0xee);
    Bytes out;
    writer.write(MessageType::Data, payload, out);
    return out;
}

class MirrorFaults : public ::testing::TestWithParam<Fault> {};

// Brings the link to a known state, then gives the receiver one faulty message and checks three
// things: it is counted once under the right reason, the sink is not called, and the area keeps
// its content.
TEST_P(MirrorFaults, DroppedCountedAndTheAreaUnchanged) {
    Link link;
    const Bytes area(2048, 1);
    const Bytes earlier = link.step({area}, 0);
    ASSERT_EQ(link.sink.areas["FalconSharedMemoryArea"], area);

    // The next good message, taken off the wire instead of delivered.
    Bytes changed = area;
    changed[100] = 2;
    std::vector<std::optional<std::span<const std::uint8_t>>> views{std::span(changed)};
    Bytes good;
    // Calls the sender directly instead of through step, so the delta exists but the receiver has
    // not seen it. Rows that alter it therefore deliver it for the first time, and it cannot be
    // taken for a replay.
    link.sender.update(views, 2, good);
    ASSERT_FALSE(good.empty());

    // A forger holding the key and the nonce, with sequence numbers far ahead, so that only
    // the fault itself makes the message fail.
    OpenSslAuthenticator auth(kKey);
    MessageWriter forger(auth, Direction::ToReceiver);
    forger.setNonce(link.nonce);
    Bytes skip;
    // Each write uses up a sequence number. The messages themselves are thrown away and do not
    // reach the receiver.
    for (int i = 0; i < 100; ++i)
        forger.write(MessageType::KeepAlive, {}, skip);

    const Fault& fault = GetParam();
    const Bytes bad = fault.make(good, forger, earlier);
    const int publishesBefore = link.sink.publishes;
    Bytes reply;
    // The return value is checked only for rows that end the stream; in the others the message can
    // be dropped and the receiver may go on.
    const bool goesOn = link.receiver.receive(bad, reply);
    if (fault.streamEnds)
        EXPECT_FALSE(goesOn);
    // Whatever is left unread after a stream that cannot go on is not counted again.
    link.receiver.end();
    EXPECT_EQ(link.receiver.counters().*fault.counter, 1u);
    EXPECT_EQ(link.receiver.counters().total(), 1u);
    EXPECT_EQ(link.sink.publishes, publishesBefore);
    EXPECT_EQ(link.sink.areas["FalconSharedMemoryArea"], area);
}

// Works on its own copy, so the good message stays intact. Bit 0x40 is not the bit that marks a
// varint as continued, 0x80, so altering a varint byte changes its value but not the header's
// length. The position must lie inside the bytes, as it is not checked.
Bytes flipped(Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x40;
    return bytes;
}

// Rows expecting forged have something wrong with the key, the nonce or the signed bytes. Rows
// that use the forger carry a valid MAC and must be caught by the checks on their content. Rows
// marked true break the header itself, so the receiver cannot tell where the next message would
// begin.
INSTANTIATE_TEST_SUITE_P(
    Table, MirrorFaults,
    ::testing::Values(
        Fault{"forged_with_another_key",
              [](const Bytes&, MessageWriter&, const Bytes&) {
                  Key other = kKey;
                  // Only the top bit of the last byte differs, 218 becoming 90, so a comparison
                  // that ignored part of the key would let this through.
                  other[31] ^= 0x80;
                  OpenSslAuthenticator wrong(other);
                  MessageWriter writer(wrong, Direction::ToReceiver);
                  writer.setNonce(Nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
                  // Brings the sequence number as far ahead as the forger's, so that the message
                  // is refused for its key and not as a replay.
                  for (int i = 0; i < 100; ++i) {
                      Bytes skip;
                      writer.write(MessageType::KeepAlive, {}, skip);
                  }
                  return dataMessage(writer, 0, 0, 4, 4);
              },
              &DropCounters::forged},
        Fault{"forged_without_a_key",
              [](const Bytes&, MessageWriter&, const Bytes&) {
                  OpenSslAuthenticator none(kNoKey);
                  MessageWriter writer(none, Direction::ToReceiver);
                  writer.setNonce(Nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
                  for (int i = 0; i < 100; ++i) {
                      Bytes skip;
                      writer.write(MessageType::KeepAlive, {}, skip);
                  }
                  return dataMessage(writer, 0, 0, 4, 4);
              },
              &DropCounters::forged},
        Fault{"forged_for_another_connection",
              [](const Bytes&, MessageWriter&, const Bytes&) {
                  OpenSslAuthenticator auth(kKey);
                  MessageWriter writer(auth, Direction::ToReceiver);
                  // The key and the sequence number are right here; only the nonce is another one.
                  // It shows that a message signed for one connection does not count in a second.
                  writer.setNonce(Nonce{9});
                  for (int i = 0; i < 100; ++i) {
                      Bytes skip;
                      writer.write(MessageType::KeepAlive, {}, skip);
                  }
                  return dataMessage(writer, 0, 0, 4, 4);
              },
              &DropCounters::forged},
        Fault{"altered_payload",
              [](const Bytes& good, MessageWriter&, const Bytes&) {
                  return flipped(good, frameOf(good).headerSize + 8);
              },
              &DropCounters::forged},
        Fault{"altered_sequence",
              [](const Bytes& good, MessageWriter&, const Bytes&) {
                  // The sequence number is the last field of the header. Flipping 0x40 makes a
                  // small number larger by 64, so it does not look like a replay, and it is the
                  // MAC covering the header that must catch it.
                  return flipped(good, frameOf(good).headerSize - 1);
              },
              &DropCounters::forged},
        Fault{"altered_mac",
              [](const Bytes& good, MessageWriter&, const Bytes&) {
                  return flipped(good, good.size() - 1);
              },
              &DropCounters::forged},
        Fault{"replayed",
              [](const Bytes&, MessageWriter&, const Bytes& earlier) {
                  // The first message the sender sent, again.
                  return Bytes(earlier.begin(),
                               earlier.begin() + static_cast<long>(frameOf(earlier).wholeSize()));
              },
              &DropCounters::replayed},
        Fault{"truncated_stream",
              [](const Bytes& good, MessageWriter&, const Bytes&) {
                  // The receiver cannot tell a cut message from one still on its way, so the fault
                  // can be counted only once end() says that nothing more will come.
                  return Bytes(good.begin(), good.end() - 5);
              },
              &DropCounters::malformed},
        Fault{"truncated_range",
              [](const Bytes&, MessageWriter& forger, const Bytes&) {
                  // The range claims 100 bytes and the payload holds 60, so copying by the claimed
                  // length would read 40 bytes past it.
                  return dataMessage(forger, 0, 0, 100, 60);
              },
              &DropCounters::malformed},
        Fault{"oversized",
              [](const Bytes& good, MessageWriter&, const Bytes&) {
                  Bytes bad{kProtocolVersion, static_cast<std::uint8_t>(MessageType::Data)};
                  putVarint(bad, kMaxPayload + 1);
                  putVarint(bad, 200);
                  // The body is there in full, so the receiver cannot merely be waiting for more.
                  // Its MAC is all zeroes, yet the row expects malformed: the length has to be
                  // refused before the MAC is looked at.
                  bad.resize(bad.size() + kMaxPayload + 1 + kMacSize, 0);
                  static_cast<void>(good);
                  return bad;
              },
              &DropCounters::malformed, true},
        Fault{"length_of_four_bytes",
              [](const Bytes&, MessageWriter&, const Bytes&) {
                  // Three bytes with the continuation bit set and a fourth that ends the number.
                  // Nothing follows, so the refusal has to come from the header alone, without
                  // waiting for a payload.
                  return Bytes{kProtocolVersion,
                               static_cast<std::uint8_t>(MessageType::Data),
                               0x80,
                               0x80,
                               0x80,
                               0x01};
              },
              &DropCounters::malformed, true},
        Fault{"wrong_version",
              [](const Bytes& good, MessageWriter&, const Bytes&) { return flipped(good, 0); },
              &DropCounters::malformed, true},
        Fault{"offset_past_the_end",
              [](const Bytes&, MessageWriter& forger, const Bytes&) {
                  // The last valid offset in an area of 2048 bytes is 2047, so this is the nearest
                  // one outside.
                  return dataMessage(forger, 0, 2048, 1, 1);
              },
              &DropCounters::malformed},
        Fault{"range_past_the_end",
              [](const Bytes&, MessageWriter& forger, const Bytes&) {
                  // The offset is inside the area but the range ends at 2056, so checking the
                  // offset alone is not enough.
                  return dataMessage(forger, 0, 2040, 16, 16);
              },
              &DropCounters::malformed},
        Fault{"offset_wrapping_around",
              [](const Bytes&, MessageWriter& forger, const Bytes&) {
                  // In 32 bits, 0xfffffff0 + 0x20 wraps to 0x10, which looks well inside the area.
                  // A bounds check that adds the two without a wider type would accept it.
                  return dataMessage(forger, 0, 0xfffffff0u, 0x20, 0x20);
              },
              &DropCounters::malformed},
        Fault{"length_past_32_bits",
              [](const Bytes&, MessageWriter& forger, const Bytes&) {
                  Bytes payload;
                  payload.push_back(static_cast<std::uint8_t>(0));
                  payload.push_back(kCommitFlag);
                  putVarint(payload, 0);
                  // Six bytes of varint: more than 32 bits.
                  payload.insert(payload.end(), {0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
                  Bytes out;
                  forger.write(MessageType::Data, payload, out);
                  return out;
              },
              &DropCounters::malformed},
        Fault{"second_range_past_the_end",
              [](const Bytes&, MessageWriter& forger, const Bytes&) {
                  // The second offset counts from the end of the first range: 4 + 2044 = 2048, one
                  // past the last byte. Taken from the start of the area, 2044 would be valid. The
                  // first range is good by itself, so the test also shows that no part of a
                  // message is applied when a later range fails.
                  Bytes payload;
                  payload.push_back(static_cast<std::uint8_t>(0));
                  payload.push_back(kCommitFlag);
                  putVarint(payload, 0);
                  putVarint(payload, 4);
                  payload.insert(payload.end(), 4, 0xee);
                  putVarint(payload, 2044);
                  putVarint(payload, 1);
                  payload.push_back(0xee);
                  Bytes out;
                  forger.write(MessageType::Data, payload, out);
                  return out;
              },
              &DropCounters::malformed},
        Fault{"unknown_area",
              [](const Bytes&, MessageWriter& forger, const Bytes&) {
                  // The link has one area, with id 0. The range would fit there, so only the id is
                  // at fault.
                  return dataMessage(forger, 7, 0, 4, 4);
              },
              &DropCounters::malformed},
        Fault{"area_of_a_hostile_name",
              [](const Bytes&, MessageWriter& forger, const Bytes&) {
                  // An area message holds the id, the size as four bytes, the length of the name
                  // and the name. Everything except the name is acceptable here, which makes the
                  // name the only possible reason for the refusal.
                  Bytes payload;
                  payload.push_back(static_cast<std::uint8_t>(1));
                  putU32(payload, 16);
                  const std::string name = "../../home/user/.bashrc";
                  payload.push_back(static_cast<std::uint8_t>(name.size()));
                  payload.insert(payload.end(), name.begin(), name.end());
                  Bytes out;
                  forger.write(MessageType::Area, payload, out);
                  return out;
              },
              &DropCounters::malformed},
        Fault{"area_too_large",
              [](const Bytes&, MessageWriter& forger, const Bytes&) {
                  Bytes payload;
                  payload.push_back(static_cast<std::uint8_t>(1));
                  // One byte over the limit, with a plain name, so that the size alone is refused.
                  putU32(payload, kMaxAreaSize + 1);
                  payload.push_back(3);
                  payload.insert(payload.end(), {'B', 'i', 'g'});
                  Bytes out;
                  forger.write(MessageType::Area, payload, out);
                  return out;
              },
              &DropCounters::malformed},
        Fault{"unknown_type",
              [](const Bytes&, MessageWriter& forger, const Bytes&) {
                  Bytes out;
                  // Signed properly with a type the enum does not define, so it passes the MAC and
                  // must be stopped where the type is looked at.
                  forger.write(static_cast<MessageType>(77), {}, out);
                  return out;
              },
              &DropCounters::malformed}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

TEST(MirrorSession, AfterALostMessageTheReceiverAsksForAndGetsTheWholeArea) {
    Link link;
    Bytes area(2048, 1);
    link.step({area}, 0);
    // A genuine delta altered on the way: dropped, so the receiver is one change behind.
    area[5] = 2;
    std::vector<std::optional<std::span<const std::uint8_t>>> views{std::span(area)};
    Bytes good;
    link.sender.update(views, 2, good);
    Bytes reply;
    // In the layout dataMessage uses, payload byte 2 is where the offset begins, after the id and
    // the flag. The sender knows nothing of the damage and takes the change to byte 5 as sent.
    link.receiver.receive(flipped(good, frameOf(good).headerSize + 2), reply);
    ASSERT_FALSE(reply.empty()) << "no resync request";
    ASSERT_TRUE(link.sender.receive(reply, 2)) << link.sender.problem();
    // The next change alone would leave byte 5 wrong; the whole area comes with it.
    area[6] = 3;
    link.step({area}, 4);
    EXPECT_EQ(link.sink.areas["FalconSharedMemoryArea"], area);
}

TEST(MirrorSession, APrefixGoesBeforeEveryNameTheSenderGives) {
    Link link(kKey, kKey, {"FalconSharedMemoryArea", "FalconSharedMemoryArea2"}, {"Mirror-"});
    const Bytes first(1948, 1);
    const Bytes second(4096, 2);
    link.step({first, second}, 0);
    EXPECT_EQ(link.sink.areas["Mirror-FalconSharedMemoryArea"], first);
    EXPECT_EQ(link.sink.areas["Mirror-FalconSharedMemoryArea2"], second);
    // Reading a missing name with operator[] would have added it, so a size of 2 also confirms
    // that no copy was kept under a name without the prefix.
    EXPECT_EQ(link.sink.areas.size(), 2u);
    EXPECT_EQ(link.receiver.areaNames(),
              (std::vector<std::string>{"Mirror-FalconSharedMemoryArea",
                                        "Mirror-FalconSharedMemoryArea2"}));
    // Removal has to use the prefixed name as well, or the receiver's copy would stay behind.
    link.step({std::nullopt, second}, 2);
    EXPECT_EQ(link.sink.areas.count("Mirror-FalconSharedMemoryArea"), 0u);
}

// A name the sender may send but that is too long with the prefix: said once, the other areas
// served, and no snapshot asked for over and over.
TEST(MirrorSession, ANameTooLongWithThePrefixIsSaidOnceAndLetPass) {
    // The name fits by itself, so the sender accepts it, but the seven characters of the prefix
    // bring it to four over the limit: 197 + 7 = 204 against 200.
    const std::string longName(kMaxAreaNameLength - 3, 'x');
    Link link(kKey, kKey, {longName, "Area2"}, {"Mirror-"});
    Bytes area(64, 1);
    std::vector<std::string> notes;
    for (std::int64_t now = 0; now <= 2 * kSnapshotPeriodMs; now += 100) {
        // Flips one bit in a different byte each round, starting again at byte 0 after 64 rounds,
        // so there is a small change to send every time.
        area[now / 100 % area.size()] ^= 1;
        // Between the periodic snapshots only the change goes: no snapshot was asked for.
        const Bytes wire = link.step({area, area}, now);
        // Sending both areas whole would take 128 bytes for the content alone, so staying under
        // 100 rules that out. Times that are multiples of the period are left out because a
        // snapshot is due then.
        if (now % kSnapshotPeriodMs != 0)
            ASSERT_LT(wire.size(), 100u) << "a snapshot at " << now;
        // Taken in every round and added up, so a note repeated later would show in the count.
        for (auto& note : link.receiver.takeNotes())
            notes.push_back(note);
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], longName + ": not mirrored here: with the prefix Mirror-, an area name "
                                   "has at most 200 characters");
    EXPECT_EQ(link.sink.areas.count("Mirror-" + longName), 0u);
    EXPECT_EQ(link.sink.areas["Mirror-Area2"], area);
    // The sender goes on sending changes for the area that is not mirrored, and these must be
    // passed over without being counted as faults.
    EXPECT_EQ(link.receiver.counters().total(), 0u);
}

struct MismatchCase {
    const char* name;
    std::optional<Key> senderKey, receiverKey; // nullopt: none
    Mismatch expected;
};

class MirrorMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(MirrorMismatch, TheReceiverTellsWhyNothingIsTaken) {
    const auto& param = GetParam();
    // Declared before the link because the rules hold a pointer to it, and locals are destroyed in
    // reverse order.
    OpenSslAuthenticator keyless(kNoKey);
    // The keyless authenticator is offered only to a receiver that has a key. With it the table
    // expects NoKey for a sender that has none, apart from OtherKey for one with a different key.
    // A receiver without a key gets a null pointer, and there the table expects OtherKey.
    Link link(param.senderKey.value_or(kNoKey), param.receiverKey.value_or(kNoKey),
              {"FalconSharedMemoryArea"}, {{}, param.receiverKey ? &keyless : nullptr});
    EXPECT_EQ(link.senderOk, param.expected == Mismatch::None) << link.sender.problem();
    // Run even when the sender has refused, to show that nothing reaches the sink after that.
    link.step({Bytes(16, 1)}, 0);
    EXPECT_EQ(link.receiver.mismatch(), param.expected);
    EXPECT_EQ(link.sink.areas.empty(), param.expected != Mismatch::None);
}

const Key kOtherKey = [] {
    Key key = kKey;
    key[0] ^= 1;
    return key;
}();

INSTANTIATE_TEST_SUITE_P(
    Table, MirrorMismatch,
    ::testing::Values(MismatchCase{"same_key", kKey, kKey, Mismatch::None},
                      MismatchCase{"neither_has_a_key", std::nullopt, std::nullopt, Mismatch::None},
                      MismatchCase{"another_key", kOtherKey, kKey, Mismatch::OtherKey},
                      MismatchCase{"sender_without_a_key", std::nullopt, kKey, Mismatch::NoKey},
                      MismatchCase{"receiver_without_a_key", kKey, std::nullopt,
                                   Mismatch::OtherKey}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) {
        return std::string(info.param.name);
    });

// GoogleTest registers the table above as Table/MirrorMismatch, so this plain test can use the
// same suite name without mixing fixtures.
TEST(MirrorMismatch, BytesOfAnotherProtocol) {
    OpenSslAuthenticator auth(kKey);
    RecordingSink sink;
    ReceiverSession receiver(auth, sink, Nonce{});
    Bytes out;
    receiver.start(out);
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    // The first byte is the letter G where a protocol version is expected, so the receiver gives
    // up on the stream instead of counting a damaged message and going on.
    EXPECT_FALSE(receiver.receive(Bytes(request.begin(), request.end()), out));
    EXPECT_EQ(receiver.mismatch(), Mismatch::NotThisProtocol);
}

struct PrefixCase {
    const char* name;
    std::vector<std::string> args;
    std::string prefixOrError; // the prefix taken, or a part of the error
    bool accepted;
};

class MirrorPrefixOption : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(MirrorPrefixOption, TakenByReceiveAloneAndCheckedAsNames) {
    const auto parsed = parseMirrorOptions(GetParam().args);
    if (GetParam().accepted) {
        ASSERT_TRUE(parsed.ok()) << parsed.reason();
        EXPECT_EQ(parsed->receive.prefix, GetParam().prefixOrError);
    } else {
        ASSERT_FALSE(parsed.ok());
        // Only a part of the message is compared, so its wording can change around it. The text
        // "../" breaks two rules, the leading dot and the slash, and the expected part fixes which
        // is reported. The part "at most 64" is written out, so it must follow a change of
        // kMaxAreaPrefixLength.
        EXPECT_NE(parsed.reason().find(GetParam().prefixOrError), std::string::npos)
            << parsed.reason();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MirrorPrefixOption,
    ::testing::Values(
        PrefixCase{"receive", {"receive", "41001", "--as-prefix", "Mirror-"}, "Mirror-", true},
        PrefixCase{"receive_inline", {"receive", "41001", "--as-prefix=a.b_"}, "a.b_", true},
        PrefixCase{"send", {"send", "pi", "--as-prefix", "M-"}, "belongs to receive", false},
        PrefixCase{
            "dot_first", {"receive", "1", "--as-prefix", "../"}, "cannot begin with a dot", false},
        PrefixCase{"slash", {"receive", "1", "--as-prefix", "a/"}, "only letters", false},
        PrefixCase{"space", {"receive", "1", "--as-prefix", "a b"}, "only letters", false},
        PrefixCase{"empty", {"receive", "1", "--as-prefix="}, "cannot be empty", false},
        PrefixCase{"too_long",
                   {"receive", "1", "--as-prefix", std::string(kMaxAreaPrefixLength + 1, 'x')},
                   "at most 64",
                   false},
        PrefixCase{"missing", {"receive", "1", "--as-prefix"}, "needs a PREFIX", false}),
    [](const ::testing::TestParamInfo<PrefixCase>& info) { return std::string(info.param.name); });

struct KeyCase {
    const char* name;
    std::string text;
    bool valid;
};

class MirrorKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MirrorKeys, ParsedOrRefusedWithoutRepeatingTheText) {
    const auto parsed = parseKey(GetParam().text);
    EXPECT_EQ(parsed.ok(), GetParam().valid);
    // An empty text is left out because searching for an empty string succeeds at position 0,
    // which would fail the check for any message.
    if (!parsed && !GetParam().text.empty()) {
        // Looks for the first 16 characters rather than the whole text, so that a message quoting
        // just the beginning of a key is caught too.
        EXPECT_EQ(parsed.reason().find(GetParam().text.substr(0, 16)), std::string::npos)
            << parsed.reason();
    }
}

// 64 digits for 32 bytes, each byte equal to its own index, which is what BytesInOrder relies on.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// One line end, of either kind, is accepted and a second is not. The rows for a wrong character
// replace digits instead of adding to them, so the text stays 64 long and cannot be refused for
// its length.
INSTANTIATE_TEST_SUITE_P(
    Table, MirrorKeys,
    ::testing::Values(KeyCase{"plain", kHex, true}, KeyCase{"line_end", kHex + "\n", true},
                      KeyCase{"windows_line_end", kHex + "\r\n", true},
                      KeyCase{"upper_case", "ABCDEF" + kHex.substr(6), true},
                      KeyCase{"two_line_ends", kHex + "\n\n", false},
                      KeyCase{"short", kHex.substr(2), false}, KeyCase{"long", kHex + "00", false},
                      KeyCase{"not_hex", "zz" + kHex.substr(2), false},
                      KeyCase{"space_before", " " + kHex.substr(1), false},
                      KeyCase{"empty", "", false}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(MirrorKeys, BytesInOrder) {
    const auto key = parseKey(kHex).value();
    for (std::size_t i = 0; i < key.size(); ++i)
        EXPECT_EQ(key[i], i);
}

struct EndpointCase {
    const char* text;
    HostRule rule;
    // The host and port expected, or nullopt when the text must be refused. An empty host is a
    // valid result: it is what a port given alone yields when listening.
    std::optional<std::pair<std::string, int>> expected;
};

class MirrorEndpoints : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(MirrorEndpoints, Parsed) {
    const auto parsed = readEndpoint(GetParam().text, GetParam().rule);
    // Must stop the test on a difference, because the lines below read the expected pair and may
    // do so only when there is one.
    ASSERT_EQ(parsed.ok(), GetParam().expected.has_value()) << GetParam().text;
    if (parsed) {
        EXPECT_EQ(parsed->host, GetParam().expected->first);
        EXPECT_EQ(parsed->port, GetParam().expected->second);
    }
}

// Without a port, connecting falls back to 41001, while listening requires one. A lone number is a
// port for listening but is refused for connecting, which needs a host. An IPv6 address needs
// brackets, since in a bare ::1 the last colon could also introduce a port. Ports 0 and 65536 lie
// just outside the range 1 to 65535. No name function is given, so the cases are numbered and the
// text is printed on failure.
INSTANTIATE_TEST_SUITE_P(
    Table, MirrorEndpoints,
    ::testing::Values(
        EndpointCase{"pi.local", HostRule::Connect, std::pair{"pi.local", 41001}},
        EndpointCase{"pi.local:5000", HostRule::Connect, std::pair{"pi.local", 5000}},
        EndpointCase{"[::1]:5000", HostRule::Connect, std::pair{"::1", 5000}},
        EndpointCase{"[::1]", HostRule::Connect, std::pair{"::1", 41001}},
        EndpointCase{"::1", HostRule::Connect, std::nullopt},
        EndpointCase{"pi.local:0", HostRule::Connect, std::nullopt},
        EndpointCase{"pi.local:65536", HostRule::Connect, std::nullopt},
        EndpointCase{"5000", HostRule::Listen, std::pair{"", 5000}},
        EndpointCase{"127.0.0.1:5000", HostRule::Listen, std::pair{"127.0.0.1", 5000}},
        EndpointCase{"127.0.0.1", HostRule::Listen, std::nullopt},
        EndpointCase{":5000", HostRule::Listen, std::nullopt},
        EndpointCase{"", HostRule::Listen, std::nullopt},
        // A receiver listens on an address of its own (a name was once resolved).
        EndpointCase{"localhost:5000", HostRule::Listen, std::pair{"localhost", 5000}},
        EndpointCase{"pi.local:5000", HostRule::Listen, std::nullopt},
        EndpointCase{"5000", HostRule::Connect, std::nullopt}));

} // namespace
} // namespace zavrix::mirror

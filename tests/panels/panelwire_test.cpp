/*
 * Checks the panel protocol from both ends: the bytes the encoders produce, and what the decoders
 * and MessageReader make of good, torn and damaged bytes. A payload is built by its own encoder
 * and then framed by encodeMessage with a start byte, a type, a length and two check bytes;
 * MessageReader takes the frame apart again and the matching decoder reads the payload. Field
 * values are compared with slices of a synthetic memory area, the documented messages with literal
 * hex. The tests share helpers but no state, so they can run in any order.
 */
#include "flightdata/recordfields.h"
#include "formats/panelwire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace zavrix::panelwire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The area's bytes of one layout, every byte different from its neighbours, and the record
// decoded from them: whatever a panel is sent must be these bytes exactly.
struct AreaFixture {
    explicit AreaFixture(RecordLayout layout)
        : bytes(recordSize(layout)) {
        // Neighbours differ by 7 (3, 10, 17, ...), and as 7 is odd a byte value returns only after
        // 256 bytes. A value read a few bytes off its place therefore cannot match by accident.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
        decodeRecord(layout, std::as_bytes(std::span(bytes)), record);
    }
    // The caller keeps offset + size within the area; nothing is checked here.
    Bytes slice(std::size_t offset, std::size_t size) const {
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
    Bytes bytes;
    FlightRecord record;
};

std::string hex(const Bytes& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        char two[4];
        // Two digits, a blank and the terminating zero fill the four bytes exactly. The last blank
        // is taken off after the loop, so an empty input gives an empty text.
        std::snprintf(two, sizeof two, "%02X ", byte);
        text += two;
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

// Stops when the reader has no complete message left; the start of an unfinished one may still be
// buffered.
std::vector<Message> readAll(MessageReader& reader) {
    std::vector<Message> messages;
    while (auto message = reader.next())
        messages.push_back(*message);
    return messages;
}

// What a reader does when the line goes quiet: a start that still waits for bytes was torn.
std::vector<Message> readAfterQuiet(MessageReader& reader) {
    std::vector<Message> messages = readAll(reader);
    // Reading again after each skip matters, since a good message can lie behind the torn start.
    // The loop relies on skipStalled giving up at least one byte per call, and ends with nothing
    // buffered.
    while (reader.bufferedBytes() > 0) {
        reader.skipStalled();
        for (Message& message : readAll(reader))
            messages.push_back(message);
    }
    return messages;
}

// Every field, whole and per slot or line, under every model: the bytes are the area's bytes,
// and a field the model lacks is absent.
TEST(PanelWire, EveryFieldUnderEveryModelIsTheAreasBytes) {
    // The expected bytes come straight from the area and the actual ones through the decoded
    // record, so a wrong offset, width or byte order on the way shows up as a difference.
    for (const MemoryModel model : kAllMemoryModels) {
        const RecordLayout layout = layoutOf(model);
        const AreaFixture area(layout);
        for (std::size_t index = 0; index < kRecordFields.size(); ++index) {
            const RecordField& field = kRecordFields[index];
            const auto id = static_cast<std::uint8_t>(index);
            const Bytes whole = valueBytes(area.record, layout, id, kWholeField);
            const std::optional<std::size_t> offset = fieldOffset(layout, field.name);
            // Names the field and model in any failure below, which the loops would otherwise
            // leave unsaid.
            SCOPED_TRACE(std::string(field.name) + " under " + std::string(modelCode(model)));
            if (!offset) {
                // Absent is an empty value, not zeros: a board must be able to tell a missing
                // field from one that is 0.
                EXPECT_TRUE(whole.empty());
                continue;
            }
            const std::size_t width = fieldWidth(layout, field);
            EXPECT_EQ(whole, area.slice(*offset, width));
            if (field.type == FieldType::Text) {
                for (std::uint8_t line = 0; line < kTextLines; ++line)
                    EXPECT_EQ(valueBytes(area.record, layout, id, line),
                              area.slice(*offset + line * kTextLineLength, kTextLineLength));
                // One past the last line must be empty as well, not the first bytes of whatever
                // follows the text.
                EXPECT_TRUE(valueBytes(area.record, layout, id, kTextLines).empty());
            } else if (isArray(field.type)) {
                const std::size_t slotCount = rwrSlots(layout);
                // Runs to the largest slot count of all layouts, so for a smaller layout the slots
                // it lacks are asked for too. Slot 3, for instance, starts 12 bytes into the
                // field.
                for (std::uint8_t slot = 0; slot < kMaxRwrSlots; ++slot) {
                    const Bytes value = valueBytes(area.record, layout, id, slot);
                    if (slot < slotCount)
                        EXPECT_EQ(value, area.slice(*offset + 4 * slot, 4));
                    else
                        EXPECT_TRUE(value.empty()) << "slot " << int{slot};
                }
            } else {
                EXPECT_EQ(width, 4u);
                // A plain field has no parts, so even part 0 is absent; it can be had only as a
                // whole.
                EXPECT_TRUE(valueBytes(area.record, layout, id, 0).empty());
            }
        }
    }
}

struct SubscriptionCase {
    const char* name;
    SubscribedValue value;
    // Empty when the entry is acceptable.
    std::optional<ErrorCode> problem;
};

class SubscriptionEntries : public testing::TestWithParam<SubscriptionCase> {};

TEST_P(SubscriptionEntries, RoundTripBitForBitAndAreCheckedAgainstTheTable) {
    // Decoding and judging are separate steps: an entry with an unknown field or a bad deadband
    // still decodes, bit for bit, and subscriptionProblem then says what is wrong with it.
    const SubscriptionCase& c = GetParam();
    const SubscribedValue values[] = {c.value};
    const Bytes payload = encodeSubscription(values);
    ASSERT_EQ(payload.size(), kSubscriptionEntrySize);
    const auto decoded = decodeSubscription(payload);
    ASSERT_TRUE(decoded) << decoded.reason().toStdString();
    ASSERT_EQ(decoded->size(), 1u);
    const SubscribedValue& back = decoded->front();
    EXPECT_EQ(back.field, c.value.field);
    EXPECT_EQ(back.part, c.value.part);
    EXPECT_EQ(back.maxHz, c.value.maxHz);
    // Compared as bits because == would not do: NaN is unequal to itself, and -0.0 equals 0.0
    // though its sign bit differs.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back.deadband),
              std::bit_cast<std::uint32_t>(c.value.deadband));
    EXPECT_EQ(subscriptionProblem(back), c.problem);
}

std::uint8_t idOf(std::string_view name) {
    // A field's id is its position in kRecordFields, for example 31 (0x1F) for LightBits. The name
    // must exist in the table, or the subtraction has no meaning.
    return static_cast<std::uint8_t>(findField(name) - kRecordFields.data());
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The cases sit on the edges of the rules. A deadband may be -0.0 or infinite but not negative or
// NaN. Text lines run from 0 to 4 and slots from 0 to 40; the check is not told the layout, so
// slot 40 passes although a smaller layout lacks it. Field ids end at 84, which makes 85 the first
// unknown one.
INSTANTIATE_TEST_SUITE_P(
    Table, SubscriptionEntries,
    testing::Values(
        SubscriptionCase{"ExactSingle", {idOf("KIAS"), kWholeField, 0, 0}, std::nullopt},
        SubscriptionCase{"DeadbandAndRate", {idOf("KIAS"), kWholeField, 20, 0.5f}, std::nullopt},
        SubscriptionCase{
            "NegativeZeroDeadband", {idOf("Pitch"), kWholeField, 0, -0.0f}, std::nullopt},
        SubscriptionCase{"InfiniteDeadband", {idOf("RPM"), kWholeField, 0, kInf}, std::nullopt},
        SubscriptionCase{
            "NaNDeadband", {idOf("RPM"), kWholeField, 0, kNaN}, ErrorCode::BadDeadband},
        SubscriptionCase{
            "NegativeDeadband", {idOf("RPM"), kWholeField, 0, -1.0f}, ErrorCode::BadDeadband},
        SubscriptionCase{"LongWhole", {idOf("LightBits"), kWholeField, 255, 0}, std::nullopt},
        SubscriptionCase{"PartOfAPlainField", {idOf("LightBits"), 0, 0, 0}, ErrorCode::BadPart},
        SubscriptionCase{"DedLastLine", {idOf("DEDLines"), 4, 10, 0}, std::nullopt},
        SubscriptionCase{"PflSixthLine", {idOf("PFLLines"), 5, 0, 0}, ErrorCode::BadPart},
        SubscriptionCase{"LastOpenFalconSlot", {idOf("Bearing"), 40, 0, 1.0f}, std::nullopt},
        SubscriptionCase{"SlotPastEveryLayout", {idOf("Bearing"), 41, 0, 0}, ErrorCode::BadPart},
        SubscriptionCase{
            "WholeLongArray", {idOf("RWRObjectCode"), kWholeField, 0, 0}, std::nullopt},
        SubscriptionCase{"FirstUnknownId", {85, kWholeField, 0, 0}, ErrorCode::UnknownField},
        SubscriptionCase{"LastUnknownId", {254, kWholeField, 0, 0}, ErrorCode::UnknownField}),
    [](const testing::TestParamInfo<SubscriptionCase>& info) { return info.param.name; });

TEST(PanelWire, SubscriptionSizeIsBounded) {
    // 32 entries of 7 bytes are 224 bytes of payload, which the last check shows to fit one
    // message.
    const std::vector<SubscribedValue> most(kMaxSubscription, SubscribedValue{});
    EXPECT_TRUE(decodeSubscription(encodeSubscription(most)));
    const std::vector<SubscribedValue> tooMany(kMaxSubscription + 1, SubscribedValue{});
    const auto refused = decodeSubscription(encodeSubscription(tooMany));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.reason(), QStringLiteral("a subscription holds at most 32 values, not 33"));
    // Eight bytes are one entry and a stray byte, so the payload is refused as a whole. An empty
    // payload is valid and subscribes to nothing.
    EXPECT_FALSE(decodeSubscription(Bytes(8, 0)));
    EXPECT_TRUE(decodeSubscription(Bytes{}));
    // The largest subscription still fits one message.
    EXPECT_FALSE(encodeMessage(MessageType::Subscribe, encodeSubscription(most)).empty());
}

// The example the documentation shows byte by byte.
TEST(PanelWire, DocumentedExampleMessage) {
    FlightRecord record;
    record.LightBits = 0x00000005;
    record.KIAS = 250.0f;
    // RPM2 is included because the OpenFalcon layout has no such field: it shows how an absent
    // value looks on the line.
    const ValueEntry entries[] = {
        {idOf("LightBits"), kWholeField,
         valueBytes(record, RecordLayout::OpenFalcon, idOf("LightBits"), kWholeField)},
        {idOf("KIAS"), kWholeField,
         valueBytes(record, RecordLayout::OpenFalcon, idOf("KIAS"), kWholeField)},
        {idOf("RPM2"), kWholeField,
         valueBytes(record, RecordLayout::OpenFalcon, idOf("RPM2"), kWholeField)}};
    const auto payloads = encodeValues(entries);
    ASSERT_EQ(payloads.size(), 1u);
    const Bytes message = encodeMessage(MessageType::Values, payloads.front());
    // After A5, type 82 and length 0x11 (17) come the entries, each a field, a part (FF for the
    // whole) and a size. LightBits is 1F FF 04 with 5 in little-endian order; KIAS is 0D FF 04
    // with 250.0, the float 0x437A0000, as 00 00 7A 43; RPM2 is 17 FF 00 with no bytes. That makes
    // 7 + 7 + 3 = 17, and E2 81 are the check bytes.
    EXPECT_EQ(hex(message), "A5 82 11 1F FF 04 05 00 00 00 0D FF 04 00 00 7A 43 17 FF 00 E2 81");
    const auto decoded = decodeValues(payloads.front());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, std::vector<ValueEntry>(std::begin(entries), std::end(entries)));
}

TEST(PanelWire, ValuesSplitIntoMessagesThatFit) {
    const AreaFixture area(RecordLayout::OpenFalcon);
    std::vector<ValueEntry> entries;
    // Bearing and RWRObjectCode alone hold 41 slots of 4 bytes, 164 bytes each, which is more
    // together than a one-byte length can state, so at least two payloads are needed.
    for (const char* name : {"DEDLines", "Invert", "PFLLines", "Bearing", "RWRObjectCode"})
        entries.push_back(
            {idOf(name), kWholeField,
             valueBytes(area.record, RecordLayout::OpenFalcon, idOf(name), kWholeField)});
    const auto payloads = encodeValues(entries);
    std::vector<ValueEntry> back;
    for (const Bytes& payload : payloads) {
        EXPECT_LE(payload.size(), kMaxPayload);
        // Each payload is decoded by itself, so an entry must not run over from one message into
        // the next. Joined again, the entries must also keep their order.
        const auto decoded = decodeValues(payload);
        ASSERT_TRUE(decoded);
        back.insert(back.end(), decoded->begin(), decoded->end());
    }
    EXPECT_EQ(back, entries);
    // The first payload promises 4 bytes and brings 2; the second ends before its size byte. Both
    // must be refused rather than read past the end.
    EXPECT_FALSE(decodeValues(Bytes{1, 0xFF, 4, 0, 0}));
    EXPECT_FALSE(decodeValues(Bytes{1, 0xFF}));
}

struct StreamCase {
    const char* name;
    Bytes before; // what comes ahead of a good message on the line
};

class Resynchronisation : public testing::TestWithParam<StreamCase> {};

// Whatever precedes it, the good message after it is found, whole, fed at once or a byte at a
// time, and nothing is taken for a message that was not one.
TEST_P(Resynchronisation, FindsTheNextGoodMessage) {
    // The good message differs in type or payload from those the cases put ahead of it, so a
    // damaged one let through would be seen as an extra or wrong message.
    const Bytes good = encodeMessage(MessageType::Model, encodeModel(MemoryModel::BMS2, true));
    Bytes stream = GetParam().before;
    stream.insert(stream.end(), good.begin(), good.end());
    const Message expected{MessageType::Model, {1, 1}};

    MessageReader atOnce;
    atOnce.feed(stream);
    // Reading after quiet is needed for torn starts: the reader may still be waiting for bytes
    // that will never come, with the good message held behind them.
    EXPECT_EQ(readAfterQuiet(atOnce), std::vector<Message>{expected});
    EXPECT_EQ(atOnce.bufferedBytes(), 0u);

    MessageReader byteWise;
    std::vector<Message> got;
    for (const std::uint8_t byte : stream) {
        // Asking for messages after every byte takes the reader through all the partial states of
        // the stream, where deciding too early would lose the good message.
        byteWise.feed(std::span(&byte, 1));
        for (Message& message : readAll(byteWise))
            got.push_back(message);
    }
    for (Message& message : readAfterQuiet(byteWise))
        got.push_back(message);
    EXPECT_EQ(got, std::vector<Message>{expected});
}

Bytes tornHead() {
    Bytes message = encodeMessage(MessageType::Values, Bytes(40, 0x11));
    // The head announces 40 bytes of payload, 45 with the frame, but 12 are kept. With the 7 bytes
    // of the good message behind it the reader has 19 and goes on waiting until it is told that
    // the line has gone quiet.
    message.resize(12);
    return message;
}

Bytes damaged(std::size_t index) {
    Bytes message = encodeMessage(MessageType::Heartbeat, encodeModel(MemoryModel::OF, false));
    // The message has 7 bytes: start, type, length, two of payload and two of check, so index must
    // be below 7. With index 2 the length turns from 2 into 3 and the frame reaches one byte into
    // the next message, taking its start byte. The reader must then search again from inside the
    // failed frame instead of throwing all of it away.
    message[index] ^= 0x01;
    return message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Resynchronisation,
    testing::Values(StreamCase{"Nothing", {}}, StreamCase{"Garbage", {0x00, 0x13, 0xFF, 0x7F}},
                    StreamCase{"StartBytes", Bytes(7, kStartByte)},
                    StreamCase{"TornMessage", tornHead()},
                    StreamCase{"OversizedLength", {kStartByte, 0x82, 0xF1, 1, 2, 3}},
                    StreamCase{"BadTypeCheck", damaged(1)},
                    StreamCase{"BadLengthCheck", damaged(2)},
                    StreamCase{"BadPayloadCheck", damaged(3)},
                    StreamCase{"BadCheckLow", damaged(5)}, StreamCase{"BadCheckHigh", damaged(6)}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST(PanelWire, OversizedPayloadIsNotEncoded) {
    // A payload too long by one byte gives no message at all, not a shortened one; callers can
    // tell by the empty result.
    EXPECT_TRUE(encodeMessage(MessageType::Values, Bytes(kMaxPayload + 1, 0)).empty());
    EXPECT_EQ(encodeMessage(MessageType::Values, Bytes(kMaxPayload, 0)).size(), kMaxMessage);
}

TEST(PanelWire, GarbageNeverGrowsTheReader) {
    MessageReader reader;
    // 0x42 is not the start byte, so none of this can begin a message and all of it can be dropped
    // at once: 100 rounds of 1000 bytes are counted as discarded and none stay buffered.
    const Bytes garbage(1000, 0x42);
    for (int i = 0; i < 100; ++i) {
        reader.feed(garbage);
        EXPECT_FALSE(reader.next());
    }
    EXPECT_EQ(reader.bufferedBytes(), 0u);
    EXPECT_EQ(reader.discardedBytes(), 100000u);
}

TEST(PanelWire, HelloNamesTheBoard) {
    const Hello hello{kProtocolVersion, Bytes{'L', 'a', 'm', 'p'}};
    const auto back = decodeHello(encodeHello(hello));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, kProtocolVersion);
    EXPECT_EQ(back->name, hello.name);
    // Without a byte there is no version to read. The 34 bytes below would be a version and a name
    // of 33 bytes, which is too long.
    EXPECT_FALSE(decodeHello(Bytes{}));
    EXPECT_FALSE(decodeHello(Bytes(34, 'x')));
}

TEST(PanelWire, ModelBytes) {
    EXPECT_EQ(encodeModel(MemoryModel::OF, false), (Bytes{0, 0}));
    EXPECT_EQ(encodeModel(MemoryModel::BMS2, true), (Bytes{1, 1}));
    EXPECT_EQ(encodeModel(MemoryModel::AF, true), (Bytes{2, 1}));
    // A payload of just the two model bytes carries no token, and that is reported as none rather
    // than as a token of zeros.
    EXPECT_FALSE(modelToken(encodeModel(MemoryModel::OF, true)));
}

// The UDP hello, its answer with the token and the board's echo, as the documentation shows
// them byte by byte.
TEST(PanelWire, DocumentedTokenExchange) {
    const Token token{0x59, 0xEB, 0xEB, 0x61, 0xC2, 0x12, 0xEB, 0x3C};
    const Bytes name{'W', 'i', 'f', 'i', 'P', 'a', 'n', 'e', 'l'};
    EXPECT_EQ(hex(encodeMessage(MessageType::Hello, encodeHello({kProtocolVersion, name}))),
              "A5 01 0A 02 57 69 66 69 50 61 6E 65 6C 08 D4");
    // The token follows the two model bytes, which gives the length 0A: 2 + 8. The board sends the
    // same eight bytes back as the whole payload of its Token message.
    const Bytes answer = encodeModel(MemoryModel::OF, true, token);
    EXPECT_EQ(hex(encodeMessage(MessageType::Model, answer)),
              "A5 81 0A 00 01 59 EB EB 61 C2 12 EB 3C DD B6");
    EXPECT_EQ(modelToken(answer), token);
    EXPECT_EQ(hex(encodeMessage(MessageType::Token, token)),
              "A5 04 08 59 EB EB 61 C2 12 EB 3C 1D 17");
    EXPECT_EQ(
        hex(encodeMessage(MessageType::Subscribe, encodeSubscription(std::vector<SubscribedValue>{
                                                      {idOf("LightBits"), kWholeField, 0, 0}}))),
        "A5 02 07 1F FF 00 00 00 00 00 20 F0");
}

struct NameCase {
    const char* name;
    // A std::string rather than a C string, because one of the names contains a zero byte.
    std::string bytes;
    QString shown;
};

class PrintableName : public testing::TestWithParam<NameCase> {};

// A board's name never puts a control character, a line break or a terminal sequence into the
// server's output, and an escaped name cannot be mistaken for another.
TEST_P(PrintableName, ShowsControlCharactersEscaped) {
    EXPECT_EQ(printableName(GetParam().bytes), GetParam().shown);
}

// The zero byte case gives its length, since a plain literal would end at the first zero. Some
// literals are split because a hex escape swallows any hex digit after it: "\x9b1m" in one piece
// would read 9b1 as a single number. What is not shown as it stands is escaped byte by byte, so C2
// 9B becomes two escapes. A backslash is doubled, which keeps a name holding a backslash and an n
// apart from one holding a line break.
INSTANTIATE_TEST_SUITE_P(
    Table, PrintableName,
    testing::Values(
        NameCase{"Plain", "LampPanel", QStringLiteral("LampPanel")},
        NameCase{"Empty", "", QString()},
        NameCase{"Newline", "A\npanels: 99 connected", QStringLiteral("A\\npanels: 99 connected")},
        NameCase{"CarriageReturn", "B\rstatus: x", QStringLiteral("B\\rstatus: x")},
        NameCase{"Tab", "C\tD", QStringLiteral("C\\tD")},
        NameCase{"Escape", "\x1b[2J", QStringLiteral("\\x1b[2J")},
        NameCase{"OtherC0", std::string("\0\x01\x1f", 3), QStringLiteral("\\x00\\x01\\x1f")},
        NameCase{"Delete", "E\x7f", QStringLiteral("E\\x7f")},
        NameCase{"C1InUtf8",
                 "\xc2\x9b"
                 "1m",
                 QStringLiteral("\\xc2\\x9b1m")},
        NameCase{"BidiOverride",
                 "\xe2\x80\xae"
                 "F",
                 QStringLiteral("\\xe2\\x80\\xaeF")},
        NameCase{"LineSeparator",
                 "\xe2\x80\xa8"
                 "G",
                 QStringLiteral("\\xe2\\x80\\xa8G")},
        NameCase{"NoUtf8", "H\xff\xc3", QStringLiteral("H\\xff\\xc3")},
        NameCase{"Overlong", "\xc0\x8a", QStringLiteral("\\xc0\\x8a")},
        NameCase{"BackslashAndQuote", "I\\n\"", QStringLiteral("I\\\\n\\\"")},
        NameCase{"PrintableUtf8",
                 "\xc3\x96l \xc2\xb0"
                 "C",
                 QStringLiteral("\u00d6l \u00b0C")}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.name; });

} // namespace
} // namespace zavrix::panelwire

namespace zavrix::panelwire {
namespace {

Bytes hexBytes(std::string_view text) {
    Bytes bytes;
    // Steps over two digits and one separator at a time, so the text needs exactly one blank
    // between pairs, also where two literals are joined. A pair that does not start with a hex
    // digit makes std::stoi throw.
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// The controls and inputs as docs/panels.md shows them byte by byte.
TEST(PanelWire, DocumentedControlAndInputMessages) {
    // The length 0x19 is 25: seven one-byte numbers in the order given, then the 18 letters of the
    // name, without a terminating zero.
    EXPECT_EQ(encodeMessage(MessageType::Control, encodeControl({5, 2, ControlKind::Switch, 0, 2, 1,
                                                                 1, "SimLandingGearDown"})),
              hexBytes("A5 05 19 05 02 02 00 02 01 01 53 69 6D 4C 61 6E 64 69 6E 67 47 65 61 72 "
                       "44 6F 77 6E A8 50"));
    // Unsigned, an input is three bytes. A signature adds a sequence number of 4 bytes, lowest
    // first, and a MAC of 8, which makes the 0F (15) of the signed message below.
    EXPECT_EQ(encodeMessage(MessageType::Input, encodeInput({2, 0, kInputDown, std::nullopt})),
              hexBytes("A5 06 03 02 00 01 14 39"));
    // Signed with the key 00 01 .. 1F and the nonce 10 .. 17, sequence 1.
    std::array<std::uint8_t, kInputKeySize> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    const Nonce nonce{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    Input input{3, 0, kInputDown, Signature{1, {}}};
    // Computed once control, state and sequence are in place; changing one of them afterwards
    // would call for a new MAC.
    input.signature->mac = inputMac(key, nonce, input);
    EXPECT_EQ(encodeMessage(MessageType::Input, encodeInput(input)),
              hexBytes("A5 06 0F 03 00 01 01 00 00 00 9C 81 83 CE 40 0B FF F1 EF 3F"));
    // Comparing the whole Input also covers the signature, so the sequence and MAC must survive
    // the way back.
    const Parsed<Input> decoded = decodeInput(encodeInput(input));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value(), input);
    const Parsed<ControlAction> control =
        decodeControl(encodeControl({5, 2, ControlKind::Switch, 0, 2, 1, 1, "SimLandingGearDown"}));
    ASSERT_TRUE(control);
    EXPECT_EQ(control->name, "SimLandingGearDown");
}

} // namespace
} // namespace zavrix::panelwire

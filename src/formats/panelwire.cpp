/*
 * Builds and takes apart the messages exchanged with cockpit panels. Outgoing data goes through an
 * encode function for its payload and then through encodeMessage(), which adds start byte, length
 * and check. Incoming bytes are fed to a MessageReader, whose next() hands out checked messages,
 * and the decode function for the message's type turns the payload into a struct or a failure with
 * a sentence saying why. Apart from the reader, which keeps its buffer between calls, the
 * functions hold no state. Each encode and decode pair spells out the same byte order separately,
 * so a change to one needs the same change in the other.
 */
#include "formats/panelwire.h"

#include "common/overloaded.h"
#include "flightdata/recordfields.h"

#include <QMessageAuthenticationCode>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace zavrix::panelwire {
namespace {

// Shifting the value instead of copying its memory gives the same bytes on any host: 0x11223344
// goes out as 44 33 22 11.
void appendLE32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads four bytes without a bounds check, so callers check the size first. Each byte is widened
// to 32 bits before the shift, because a plain byte promotes to signed int and p[3] << 24 could
// reach the sign bit.
std::uint32_t readLE32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

QString bytesText(std::size_t count) {
    return QString::number(count) +
           (count == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
}

} // namespace

// Works bit by bit without a table. No bytes give the start value 0xFFFF, and a single zero byte
// gives 0xE1F0. Boards compute the same check, so the start value, the polynomial and the bit
// order are part of the protocol.
std::uint16_t checkValue(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        // The byte enters at the top of the register because bits leave from the top: whenever bit
        // 15 is set before a shift, the polynomial is folded in.
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// An empty result can only mean a refusal, since even a message without payload is 5 bytes long.
// The limit of 240 also keeps the size within the single length byte.
std::vector<std::uint8_t> encodeMessage(MessageType type, std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxPayload)
        return {};
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + payload.size() + kCheckSize);
    out.push_back(kStartByte);
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    // Skips the start byte, and must run before the check bytes are appended, since the span
    // covers everything in out at this moment.
    const std::uint16_t check = checkValue(std::span(out).subspan(1));
    out.push_back(static_cast<std::uint8_t>(check));
    out.push_back(static_cast<std::uint8_t>(check >> 8));
    return out;
}

// Only stores the bytes; the search happens in next(). Call next() until it returns nullopt after
// each feed, otherwise whole messages pile up in the buffer.
void MessageReader::feed(std::span<const std::uint8_t> bytes) {
    // Compact first, so that a stream of garbage never grows the buffer beyond one message.
    if (m_start > 0) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

// Moves the read position without touching the buffer, so pointers into it stay valid. Only bytes
// given up as garbage come through here; accepted messages advance m_start directly and are not
// counted as discarded.
void MessageReader::drop(std::size_t count) {
    m_start += count;
    m_discarded += count;
}

// Dropping the one byte at the read position is enough, because next() then searches on from the
// byte behind it. Does nothing when no bytes are waiting.
void MessageReader::skipStalled() {
    if (m_start < m_buffer.size())
        drop(1);
}

// The count of discarded bytes stays as it was, and the bytes forgotten here are not added to it.
// next() also uses this to empty a fully read buffer.
void MessageReader::clear() {
    m_buffer.clear();
    m_start = 0;
}

// Each pass looks for a start byte and tests the candidate there. A failed candidate costs one
// byte and another pass; one that is still incomplete stays in the buffer until a later feed()
// completes it.
std::optional<Message> MessageReader::next() {
    for (;;) {
        const auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start);
        const auto found = std::find(begin, m_buffer.end(), kStartByte);
        // When there is no start byte, found is the end of the buffer, so everything left is
        // dropped and the size test below returns nullopt.
        drop(static_cast<std::size_t>(found - begin));
        const std::size_t available = m_buffer.size() - m_start;
        if (available < kHeaderSize)
            return std::nullopt;
        const std::uint8_t* head = m_buffer.data() + m_start;
        const std::size_t length = head[2];
        // Tested before waiting for the payload: a false start with an impossible length would
        // otherwise hold up the messages behind it until that many bytes had arrived.
        if (length > kMaxPayload) {
            drop(1); // no message is that long: this 0xA5 was not a start
            continue;
        }
        // With a payload of 3 bytes the total is 8: the check sits in head[6] and head[7] and
        // covers the 5 bytes from head[1] to head[5].
        const std::size_t total = kHeaderSize + length + kCheckSize;
        if (available < total)
            return std::nullopt;
        const std::uint16_t check =
            static_cast<std::uint16_t>(head[total - 2] | head[total - 1] << 8);
        if (check != checkValue(std::span(head + 1, kHeaderSize - 1 + length))) {
            // Only the start byte goes, not the whole candidate, because a real message may begin
            // inside the bytes that a false start claimed.
            drop(1);
            continue;
        }
        // Copies the payload out before the read position moves and the buffer may be cleared. The
        // type byte is cast unchecked, so callers must expect values that MessageType does not
        // name.
        Message message{static_cast<MessageType>(head[1]),
                        std::vector<std::uint8_t>(head + kHeaderSize, head + kHeaderSize + length)};
        m_start += total;
        if (m_start == m_buffer.size())
            clear();
        return message;
    }
}

// The braces make a vector holding the version byte; parentheses would make that many zero bytes.
// Names beyond 32 bytes are cut, so decodeHello() accepts the result.
std::vector<std::uint8_t> encodeHello(const Hello& hello) {
    std::vector<std::uint8_t> out{hello.version};
    out.insert(out.end(), hello.name.begin(),
               hello.name.begin() +
                   static_cast<std::ptrdiff_t>(std::min<std::size_t>(hello.name.size(), 32)));
    return out;
}

// Takes 1 to 33 bytes: the version and up to 32 of name, which may be empty. The version is handed
// on without judging it, and the name may hold any bytes, so use printableName() to show it.
Parsed<Hello> decodeHello(std::span<const std::uint8_t> payload) {
    if (payload.empty())
        return Parsed<Hello>::failure(QStringLiteral("the hello carries no version"));
    if (payload.size() > 33)
        return Parsed<Hello>::failure(QStringLiteral("the board's name is longer than 32 bytes"));
    Hello hello;
    hello.version = payload[0];
    hello.name.assign(payload.begin() + 1, payload.end());
    return hello;
}

// Does not limit the number of entries; callers keep to kMaxSubscription, which makes 224 bytes of
// payload. The deadband travels as its raw 32 bits.
std::vector<std::uint8_t> encodeSubscription(std::span<const SubscribedValue> values) {
    std::vector<std::uint8_t> out;
    for (const SubscribedValue& value : values) {
        out.push_back(value.field);
        out.push_back(value.part);
        out.push_back(value.maxHz);
        appendLE32(out, std::bit_cast<std::uint32_t>(value.deadband));
    }
    return out;
}

// An empty payload is a valid subscription to nothing. Entries keep their order and duplicates
// stay in. Field, part and deadband are not looked at here.
Parsed<std::vector<SubscribedValue>> decodeSubscription(std::span<const std::uint8_t> payload) {
    using Result = Parsed<std::vector<SubscribedValue>>;
    if (payload.size() % kSubscriptionEntrySize != 0)
        return Result::failure(QStringLiteral("a subscription is made of %1-byte entries, not %2")
                                   .arg(kSubscriptionEntrySize)
                                   .arg(bytesText(payload.size())));
    const std::size_t count = payload.size() / kSubscriptionEntrySize;
    if (count > kMaxSubscription)
        return Result::failure(QStringLiteral("a subscription holds at most %1 values, not %2")
                                   .arg(kMaxSubscription)
                                   .arg(count));
    std::vector<SubscribedValue> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = payload.data() + i * kSubscriptionEntrySize;
        values.push_back(SubscribedValue{entry[0], entry[1], entry[2],
                                         std::bit_cast<float>(readLE32(entry + 3))});
    }
    return values;
}

// The field is tested first because it indexes kRecordFields further down. When several things are
// wrong, the first one found is reported: field, then deadband, then part.
std::optional<ErrorCode> subscriptionProblem(const SubscribedValue& value) {
    if (value.field >= kRecordFields.size())
        return ErrorCode::UnknownField;
    // NaN needs its own test, since NaN < 0 is false.
    if (std::isnan(value.deadband) || value.deadband < 0)
        return ErrorCode::BadDeadband;
    if (value.part == kWholeField)
        return std::nullopt;
    switch (kRecordFields[value.field].type) {
    case FieldType::Single:
    case FieldType::Long:
        return ErrorCode::BadPart;
    case FieldType::Text:
        return value.part < kTextLines ? std::nullopt : std::optional(ErrorCode::BadPart);
    case FieldType::LongArray:
    case FieldType::SingleArray:
        // Slots past the BMS2 layout's 21 are served as absent under BMS2.
        return value.part < kMaxRwrSlots ? std::nullopt : std::optional(ErrorCode::BadPart);
    }
    return ErrorCode::BadPart;
}

// The views point at string literals, so they stay valid for good. Codes that do not concern a
// single value give an empty view.
std::string_view subscriptionProblemText(ErrorCode code) {
    switch (code) {
    case ErrorCode::UnknownField:
        return "not a value of the field table; absent";
    case ErrorCode::BadPart:
        return "part out of range: the field has no such slot or line, or no parts; absent";
    case ErrorCode::BadDeadband:
        return "deadband must be 0 or more; compared exactly";
    // Listed one by one instead of under a default, so that a compiler can warn when a new code is
    // missing here.
    case ErrorCode::SubscriptionTooLarge:
    case ErrorCode::BadSubscription:
    case ErrorCode::UnsupportedVersion:
    case ErrorCode::HelloFirst:
    case ErrorCode::UnknownControl:
    case ErrorCode::InputRefused:
    case ErrorCode::BadControl:
    case ErrorCode::NotAuthenticated:
        break;
    }
    // Not a problem of one value: those messages carry their own reason.
    return {};
}

// The order of the bytes is the wire layout that decodeControl() reads back. A name beyond 64
// bytes is cut, and an empty name yields a payload that decodeControl() refuses.
std::vector<std::uint8_t> encodeControl(const ControlAction& action) {
    const std::size_t nameSize = std::min(action.name.size(), kMaxActionName);
    std::vector<std::uint8_t> out(kControlHeaderSize + nameSize);
    out[0] = action.count;
    out[1] = action.index;
    out[2] = static_cast<std::uint8_t>(action.kind);
    out[3] = action.flags;
    out[4] = action.positions;
    out[5] = action.current;
    out[6] = action.position;
    std::memcpy(out.data() + kControlHeaderSize, action.name.data(), nameSize);
    return out;
}

Parsed<ControlAction> decodeControl(std::span<const std::uint8_t> payload) {
    using Result = Parsed<ControlAction>;
    // At exactly 7 bytes the name would be empty, hence <= and not <. Valid payloads are 8 to 71
    // bytes long.
    if (payload.size() <= kControlHeaderSize)
        return Result::failure(QStringLiteral("a control is %1 bytes and a name, not %2")
                                   .arg(kControlHeaderSize)
                                   .arg(bytesText(payload.size())));
    if (payload.size() > kControlHeaderSize + kMaxActionName)
        return Result::failure(
            QStringLiteral("an action's name is at most %1 bytes").arg(kMaxActionName));
    ControlAction action;
    action.count = payload[0];
    action.index = payload[1];
    // Casting before the range check below is well defined: the enum has a fixed underlying type,
    // so it can hold any byte.
    action.kind = static_cast<ControlKind>(payload[2]);
    action.flags = payload[3];
    action.positions = payload[4];
    action.current = payload[5];
    action.position = payload[6];
    action.name.assign(payload.begin() + kControlHeaderSize, payload.end());
    if (payload[2] == 0 || payload[2] > kMaxControlKind)
        return Result::failure(QStringLiteral("control kind %1 is none of 1 to %2")
                                   .arg(payload[2])
                                   .arg(kMaxControlKind));
    // This also refuses a count of 0, because no index is below it.
    if (action.index >= action.count)
        return Result::failure(
            QStringLiteral("control %1 of %2: past the last").arg(action.index).arg(action.count));
    if (action.positions == 0 || action.position >= action.positions)
        return Result::failure(QStringLiteral("action %1 of a control with %2")
                                   .arg(action.position)
                                   .arg(action.positions));
    return action;
}

std::string_view controlKindName(ControlKind kind) {
    switch (kind) {
    case ControlKind::Button:
        return "button";
    case ControlKind::Switch:
        return "switch";
    case ControlKind::Switch3:
        return "switch3";
    case ControlKind::Selector:
        return "selector";
    case ControlKind::Encoder:
        return "encoder";
    case ControlKind::Keypad:
        return "keypad";
    case ControlKind::Pot:
        return "pot";
    }
    // Reached only by a value outside the enumerators, such as one cast from a raw byte.
    return "control";
}

// Gives 3 bytes without a signature and 15 with one: 3 + 4 of sequence + 8 of mac.
std::vector<std::uint8_t> encodeInput(const Input& input) {
    std::vector<std::uint8_t> out{input.control, input.value, input.state};
    if (input.signature) {
        appendLE32(out, input.signature->sequence);
        out.insert(out.end(), input.signature->mac.begin(), input.signature->mac.end());
    }
    return out;
}

// The size alone tells whether an input is signed. The mac is copied as it came, not verified;
// whether the control exists and the value is in its range is not tested either.
Parsed<Input> decodeInput(std::span<const std::uint8_t> payload) {
    if (payload.size() != kInputSize && payload.size() != kSignedInputSize)
        return Parsed<Input>::failure(QStringLiteral("an input is %1 bytes, or %2 signed, not %3")
                                          .arg(kInputSize)
                                          .arg(kSignedInputSize)
                                          .arg(bytesText(payload.size())));
    if (payload[2] != kInputDown && payload[2] != kInputUp)
        return Parsed<Input>::failure(
            QStringLiteral("an input's state is 0 (up) or 1 (down), not %1").arg(payload[2]));
    Input input{payload[0], payload[1], payload[2], std::nullopt};
    if (payload.size() == kSignedInputSize) {
        Signature signature;
        signature.sequence = readLE32(payload.data() + kInputSize);
        std::copy_n(payload.begin() + kInputSize + 4, kMacSize, signature.mac.begin());
        input.signature = signature;
    }
    return input;
}

// To sign, set the sequence in input.signature first, compute this, then store the result as its
// mac. The mac already in the input is left out of the calculation, so the same call serves to
// recompute it for a received input. An unsigned input counts as sequence 0.
Mac inputMac(std::span<const std::uint8_t> key, const Nonce& nonce, const Input& input) {
    QByteArray message(reinterpret_cast<const char*>(nonce.data()), kNonceSize);
    message.append(static_cast<char>(input.control));
    message.append(static_cast<char>(input.value));
    message.append(static_cast<char>(input.state));
    const std::uint32_t sequence = input.signature ? input.signature->sequence : 0;
    // Same byte order as appendLE32(), so the 15 bytes hashed are the nonce followed by the first
    // 7 bytes of the signed payload.
    for (int shift = 0; shift < 32; shift += 8)
        message.append(static_cast<char>(sequence >> shift));
    // Qt takes the message first and the key second; both are byte arrays, so swapping them would
    // compile and give a different mac.
    const QByteArray mac = QMessageAuthenticationCode::hash(
        message,
        QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size())),
        QCryptographicHash::Sha256);
    Mac out{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(mac.constData()), kMacSize, out.begin());
    return out;
}

// The enum's numbers are the wire values, so renumbering MemoryModel changes the protocol.
std::uint8_t modelByte(MemoryModel model) {
    return static_cast<std::uint8_t>(model);
}

std::vector<std::uint8_t> encodeModel(MemoryModel model, bool simActive,
                                      const std::optional<Token>& token) {
    std::vector<std::uint8_t> out(token ? 2 + kTokenSize : 2);
    out[0] = modelByte(model);
    out[1] = simActive ? 1 : 0;
    if (token)
        std::copy(token->begin(), token->end(), out.begin() + 2);
    return out;
}

// Goes by size alone: 2 bytes of model and flags, then 8 of token. Bytes beyond the tenth are
// ignored, so pass only payloads of messages laid out as encodeModel() does.
std::optional<Token> modelToken(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2 + kTokenSize)
        return std::nullopt;
    Token token;
    std::copy_n(payload.begin() + 2, kTokenSize, token.begin());
    return token;
}

std::vector<std::uint8_t> valueBytes(const FlightRecord& record, RecordLayout layout,
                                     std::uint8_t field, std::uint8_t part) {
    // Must come before the table lookup below, which has no bounds check. The deadband passed is
    // 0, so only field and part can fail.
    if (subscriptionProblem(SubscribedValue{field, part, 0, 0}))
        return {};
    const RecordField& info = kRecordFields[field];
    if (!hasField(layout, info))
        return {};
    const std::size_t slotCount = rwrSlots(layout);
    std::vector<std::uint8_t> out;
    // The type of the member pointer stored in the table picks the handler, so a new member type
    // in the table needs a handler here.
    std::visit(Overloaded{
                   [&](float FlightRecord::*m) {
                       appendLE32(out, std::bit_cast<std::uint32_t>(record.*m));
                   },
                   [&](std::int32_t FlightRecord::*m) {
                       appendLE32(out, static_cast<std::uint32_t>(record.*m));
                   },
                   [&](RecordText FlightRecord::*m) {
                       const RecordText& text = record.*m;
                       // With lines of 26 characters, part 2 covers characters 52 to 77; the whole
                       // text starts at 0 and runs through every line. Nothing is trimmed and no
                       // terminator is added.
                       const std::size_t from = part == kWholeField ? 0 : part * kTextLineLength;
                       const std::size_t size = part == kWholeField ? kTextLength : kTextLineLength;
                       for (std::size_t i = 0; i < size; ++i)
                           out.push_back(static_cast<std::uint8_t>(text[from + i]));
                   },
                   [&](RwrLongs FlightRecord::*m) {
                       // subscriptionProblem() allows slots up to the largest layout; this one may
                       // have fewer. Returning leaves out empty, which means absent.
                       if (part != kWholeField && part >= slotCount)
                           return;
                       // One loop serves both cases: a whole array appends every slot of the
                       // layout, 84 bytes for 21 slots, and a single part appends just its own 4.
                       for (std::size_t i = 0; i < slotCount; ++i)
                           if (part == kWholeField || part == i)
                               appendLE32(out, static_cast<std::uint32_t>((record.*m)[i]));
                   },
                   [&](RwrSingles FlightRecord::*m) {
                       if (part != kWholeField && part >= slotCount)
                           return;
                       for (std::size_t i = 0; i < slotCount; ++i)
                           if (part == kWholeField || part == i)
                               appendLE32(out, std::bit_cast<std::uint32_t>((record.*m)[i]));
                   },
               },
               info.member);
    return out;
}

// An entry is never split over two payloads, so its bytes must number at most 237 to fit with the
// 3 bytes in front. Entries of 4 bytes take 7 each: 34 of them fill 238 bytes and the 35th opens a
// new payload. No entries give no payloads.
std::vector<std::vector<std::uint8_t>> encodeValues(std::span<const ValueEntry> entries) {
    std::vector<std::vector<std::uint8_t>> payloads;
    for (const ValueEntry& entry : entries) {
        const std::size_t size = 3 + entry.bytes.size();
        if (payloads.empty() || payloads.back().size() + size > kMaxPayload)
            payloads.emplace_back();
        // Taken after the emplace_back() above, which may move the vectors and would leave an
        // earlier reference dangling.
        std::vector<std::uint8_t>& payload = payloads.back();
        payload.push_back(entry.field);
        payload.push_back(entry.part);
        payload.push_back(static_cast<std::uint8_t>(entry.bytes.size()));
        payload.insert(payload.end(), entry.bytes.begin(), entry.bytes.end());
    }
    return payloads;
}

// All or nothing: a damaged entry discards those read before it. An empty payload gives an empty
// list, and a length of 0 gives an entry without bytes, meaning absent.
Parsed<std::vector<ValueEntry>> decodeValues(std::span<const std::uint8_t> payload) {
    std::vector<ValueEntry> entries;
    std::size_t at = 0;
    while (at < payload.size()) {
        if (payload.size() - at < 3)
            return Parsed<std::vector<ValueEntry>>::failure(
                QStringLiteral("a value entry is cut off after %1").arg(bytesText(at)));
        const std::size_t length = payload[at + 2];
        // Compares with what remains instead of adding to at. The subtraction cannot wrap, since
        // the test above ensured that 3 bytes are there.
        if (payload.size() - at - 3 < length)
            return Parsed<std::vector<ValueEntry>>::failure(
                QStringLiteral("a value of %1 runs past the message").arg(bytesText(length)));
        entries.push_back(
            ValueEntry{payload[at], payload[at + 1],
                       std::vector<std::uint8_t>(
                           payload.begin() + static_cast<std::ptrdiff_t>(at + 3),
                           payload.begin() + static_cast<std::ptrdiff_t>(at + 3 + length))});
        at += 3 + length;
    }
    return entries;
}

// Text beyond 238 bytes is cut, so that code, field and text always fit one payload.
std::vector<std::uint8_t> encodeError(ErrorCode code, std::uint8_t field, std::string_view text) {
    const std::size_t size = std::min(text.size(), kMaxPayload - 2);
    std::vector<std::uint8_t> out(2 + size);
    out[0] = static_cast<std::uint8_t>(code);
    out[1] = field;
    std::memcpy(out.data() + 2, text.data(), size);
    return out;
}

namespace {

// The code point of the UTF-8 sequence at the start of bytes and its length; nullopt for a
// byte that starts no valid sequence (stray continuation, overlong form, surrogate, past
// U+10FFFF, cut off).
std::optional<std::pair<char32_t, std::size_t>> utf8At(std::string_view bytes) {
    // Reads the first byte without a test, so bytes must not be empty; the loop in printableName()
    // ensures that.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return std::pair{char32_t{lead}, std::size_t{1}};
    std::size_t length = 0;
    char32_t minimum = 0;
    char32_t cp = 0;
    // The lead byte gives the length and the top bits of the code point. For C3 A9, cp starts as 3
    // and becomes 3 << 6 | 0x29 = 0xE9. minimum is the smallest code point that needs this length.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, cp = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        cp = cp << 6 | (next & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the minimum of 0x80, and is refused as overlong. The upper
    // limit is needed because four-byte leads from F4 on can reach past U+10FFFF.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return std::pair{cp, length};
}

bool shownAsItIs(char32_t cp) {
    switch (QChar::category(cp)) {
    case QChar::Other_Control:       // C0, DEL, C1
    case QChar::Other_Format:        // bidi overrides, zero-width characters
    case QChar::Separator_Line:      // U+2028
    case QChar::Separator_Paragraph: // U+2029
    case QChar::Other_Surrogate:
        return false;
    default:
        return true;
    }
}

} // namespace

QString printableName(std::string_view name) {
    QString out;
    out.reserve(static_cast<qsizetype>(name.size()));
    const auto hexByte = [&out](unsigned char byte) {
        out += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    };
    std::size_t at = 0;
    while (at < name.size()) {
        // Every pass moves on by at least one byte. After an invalid byte, decoding resumes at the
        // very next one, so C3 followed by the letter A gives \xc3 and then A, and the letter is
        // not lost.
        const auto decoded = utf8At(name.substr(at));
        if (!decoded) {
            hexByte(static_cast<unsigned char>(name[at]));
            ++at;
            continue;
        }
        const auto [cp, length] = *decoded;
        switch (cp) {
        // Escaping the backslash itself keeps the output unambiguous: a name that contains a
        // backslash and an n does not look like one with a line break.
        case U'\\':
            out += QStringLiteral("\\\\");
            break;
        case U'"':
            out += QStringLiteral("\\\"");
            break;
        case U'\n':
            out += QStringLiteral("\\n");
            break;
        case U'\r':
            out += QStringLiteral("\\r");
            break;
        case U'\t':
            out += QStringLiteral("\\t");
            break;
        default:
            if (shownAsItIs(cp)) {
                out += QString::fromUcs4(&cp, 1);
            } else {
                // Escapes the bytes as they stand in the name, not the code point: U+202E becomes
                // \xe2\x80\xae.
                for (std::size_t i = 0; i < length; ++i)
                    hexByte(static_cast<unsigned char>(name[at + i]));
            }
        }
        at += length;
    }
    return out;
}

} // namespace zavrix::panelwire

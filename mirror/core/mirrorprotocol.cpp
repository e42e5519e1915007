/*
 * Builds and takes apart the mirror's messages, and checks the names and endpoints around them.
 * MessageWriter numbers a message, then appends a MAC over the direction, the nonce and the
 * message itself; MessageReader collects stream bytes, finds each message with readFrame(),
 * recomputes that MAC through the same macInput() and only then looks at the sequence number. Both
 * ends must therefore hold the same nonce before the first message that depends on it.
 * PayloadCursor reads the fields inside a payload and leaves its position alone when a fixed-size
 * read does not fit.
 */
#include "core/mirrorprotocol.h"

#include "common/wholenumber.h"

#include <algorithm>
#include <cstring>

namespace zavrix::mirror {
namespace {

// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would run into
// the sign bit.
std::uint32_t readU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Names and prefixes follow one rule; what says which it is ("an area name").
Verdict checkNameLike(std::string_view text, const std::string& what, std::size_t maxLength) {
    // Must come before the look at front(), which an empty view does not have.
    if (text.empty())
        return Verdict::failure(what + " cannot be empty");
    if (text.size() > maxLength)
        return Verdict::failure(what + " has at most " + std::to_string(maxLength) + " characters");
    if (text.front() == '.')
        return Verdict::failure("\"" + std::string(text) + "\": " + what +
                                " cannot begin with a dot");
    if (!std::all_of(text.begin(), text.end(), isNameCharacter))
        return Verdict::failure("\"" + std::string(text) + "\": " + what +
                                " has only letters, digits, '_', '-' and '.'");
    return kAccepted;
}

// The MAC input: direction, nonce, then the message without its MAC.
void macInput(Direction direction, const Nonce& nonce, std::span<const std::uint8_t> message,
              Bytes& scratch) {
    // Clearing keeps the capacity, so a scratch buffer reused from message to message seldom
    // allocates.
    scratch.clear();
    scratch.push_back(static_cast<std::uint8_t>(direction));
    scratch.insert(scratch.end(), nonce.begin(), nonce.end());
    scratch.insert(scratch.end(), message.begin(), message.end());
}

} // namespace

void putU16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putU32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putU64(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putVarint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        // The cast keeps the low eight bits, and the OR marks that more follow. 300 becomes 0xAC
        // (low seven bits 0x2C, marked), then 0x02.
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::optional<std::uint32_t> PayloadCursor::varint() {
    std::uint64_t value = 0;
    // Shifts 0 to 28 allow five bytes, which carry 35 bits: hence the 64-bit value and the check
    // against 0xffffffff. A fifth byte that still has its top bit set ends in nullopt.
    for (int shift = 0; shift < 35; shift += 7) {
        const auto byte = u8();
        if (!byte)
            return std::nullopt;
        value |= std::uint64_t(*byte & 0x7f) << shift;
        if (!(*byte & 0x80))
            return value > 0xffffffffu ? std::nullopt : std::optional(std::uint32_t(value));
    }
    return std::nullopt;
}

std::optional<std::uint8_t> PayloadCursor::u8() {
    if (m_data.size() - m_position < 1)
        return std::nullopt;
    return m_data[m_position++];
}

std::optional<std::uint16_t> PayloadCursor::u16() {
    if (m_data.size() - m_position < 2)
        return std::nullopt;
    const std::uint16_t value =
        static_cast<std::uint16_t>(m_data[m_position] | m_data[m_position + 1] << 8);
    m_position += 2;
    return value;
}

std::optional<std::uint32_t> PayloadCursor::u32() {
    if (m_data.size() - m_position < 4)
        return std::nullopt;
    const std::uint32_t value = readU32(m_data.data() + m_position);
    m_position += 4;
    return value;
}

std::optional<std::span<const std::uint8_t>> PayloadCursor::bytes(std::size_t count) {
    // m_position never passes the size, so the subtraction cannot wrap, whereas m_position + count
    // could for a huge count.
    if (m_data.size() - m_position < count)
        return std::nullopt;
    // A view into the payload, not a copy: it is good only as long as the bytes given to the
    // cursor.
    const auto part = m_data.subspan(m_position, count);
    m_position += count;
    return part;
}

bool equalInConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size())
        return false;
    // Differences are gathered over all bytes with no early exit, so the time does not show where
    // the first mismatch lies. Only the lengths may end it sooner.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

Verdict checkAreaName(std::string_view name) {
    return checkNameLike(name, "an area name", kMaxAreaNameLength);
}

Verdict checkAreaPrefix(std::string_view prefix) {
    return checkNameLike(prefix, "a prefix", kMaxAreaPrefixLength);
}

Result<Endpoint> readEndpoint(std::string_view text, HostRule rule) {
    const Result<HostPort> split = readHostPort(text, rule);
    if (!split)
        return split.failureAs<Endpoint>();
    Endpoint endpoint;
    endpoint.host = split->host;
    // Without a port in the text the endpoint keeps kDefaultPort from its initializer.
    if (split->port) {
        const Result<std::uint64_t> port = readWholeNumber(*split->port, 1, 65535);
        if (!port)
            return Result<Endpoint>::failure("the port " + port.reason());
        endpoint.port = static_cast<std::uint16_t>(*port);
    }
    return endpoint;
}

FrameCheck readFrame(std::span<const std::uint8_t> bytes, MessageFrame& frame) {
    if (bytes.empty())
        return FrameCheck::NeedMore;
    if (bytes[0] != kProtocolVersion)
        return FrameCheck::Bad;
    // Varints read by hand: a header cut short is not yet malformed, only unfinished.
    std::size_t at = 2;
    // Moves at past what it reads, so the second call starts where the first ended. Running out of
    // bytes is NeedMore; maxBytes bytes that all have the top bit set are Bad.
    const auto varint = [&](int maxBytes, std::uint64_t& value) {
        value = 0;
        for (int i = 0; i < maxBytes; ++i, ++at) {
            if (at >= bytes.size())
                return FrameCheck::NeedMore;
            value |= std::uint64_t(bytes[at] & 0x7f) << (7 * i);
            if (!(bytes[at] & 0x80)) {
                ++at;
                return FrameCheck::Whole;
            }
        }
        return FrameCheck::Bad;
    };
    std::uint64_t length = 0;
    if (const auto check = varint(3, length); check != FrameCheck::Whole)
        return check;
    // Three varint bytes can say up to 2097151, well above kMaxPayload. Refusing here, before the
    // payload has arrived, keeps a reader from buffering towards a length it would never accept.
    if (length > kMaxPayload)
        return FrameCheck::Bad;
    std::uint64_t sequence = 0;
    if (const auto check = varint(10, sequence); check != FrameCheck::Whole)
        return check;
    // Filled in even when the answer is NeedMore because the body is still short. With a payload
    // of 10 and sequence 1 the header is 4 bytes and the whole message 4 + 10 + 16 = 30.
    frame = MessageFrame{at, static_cast<std::uint32_t>(length), sequence};
    return bytes.size() >= frame.wholeSize() ? FrameCheck::Whole : FrameCheck::NeedMore;
}

void MessageWriter::write(MessageType type, std::span<const std::uint8_t> payload, Bytes& out) {
    // out may already hold earlier messages waiting to be sent; the MAC must cover this one alone.
    const std::size_t start = out.size();
    out.push_back(kProtocolVersion);
    out.push_back(static_cast<std::uint8_t>(type));
    putVarint(out, payload.size());
    // Incremented before use, so the first message carries 1, the number a new reader expects
    // after its initial 0.
    putVarint(out, ++m_sequence);
    out.insert(out.end(), payload.begin(), payload.end());
    macInput(m_direction, m_nonce, std::span(out).subspan(start), m_scratch);
    const auto mac = m_auth.mac(m_scratch);
    out.insert(out.end(), mac.begin(), mac.begin() + kMacSize);
}

void MessageReader::append(std::span<const std::uint8_t> bytes) {
    // Drop what was read before growing, so the buffer holds at most one message and a bit.
    if (m_consumed > 0) {
        // Moves the unread bytes to the front, which is why m_consumed has to return to 0 with it.
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(m_consumed));
        m_consumed = 0;
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

// Loops past forged and replayed messages until one is good or the bytes run out, so one call may
// drop several. Once m_failed is set it returns nullopt for good.
std::optional<ReadMessage> MessageReader::next() {
    while (!m_failed) {
        const auto available = std::span(m_buffer).subspan(m_consumed);
        MessageFrame frame;
        const FrameCheck check = readFrame(available, frame);
        if (check == FrameCheck::Bad) {
            // Nothing after a length we cannot trust can be found again.
            ++m_counters.malformed;
            m_failed = true;
            return std::nullopt;
        }
        if (check == FrameCheck::NeedMore)
            return std::nullopt;
        const auto message = available.first(frame.headerSize + frame.payloadLength);
        const auto mac = available.subspan(message.size(), kMacSize);
        // Stepped over before the checks, so that each continue below goes on to the following
        // message instead of meeting the same one again.
        m_consumed += frame.wholeSize();

        macInput(m_direction, m_nonce, message, m_scratch);
        const auto expected = m_auth.mac(m_scratch);
        if (!equalInConstantTime(mac, std::span(expected).first(kMacSize))) {
            // The first one only: a flood of forgeries costs one HMAC each, as before.
            if (m_keyless && m_counters.forged == 0) {
                // Same message and direction, but an all-zero nonce. The result only sets a flag:
                // the message is still counted as forged and dropped.
                macInput(m_direction, Nonce{}, message, m_scratch);
                const auto keyless = m_keyless->mac(m_scratch);
                m_forgedWithoutKey = equalInConstantTime(mac, std::span(keyless).first(kMacSize));
            }
            ++m_counters.forged;
            // m_lastSequence stays as it was, since a number from an unauthenticated header proves
            // nothing.
            m_lost = true;
            continue;
        }
        const std::uint64_t sequence = frame.sequence;
        // Also catches sequence 0, as m_lastSequence starts there. A replay does not set m_lost:
        // its number was already passed.
        if (sequence <= m_lastSequence) {
            ++m_counters.replayed;
            continue;
        }
        // A gap is noted but the message is still handed on. After 4, message 6 sets m_lost and
        // becomes the last; a 5 arriving later counts as replayed.
        if (sequence != m_lastSequence + 1)
            m_lost = true;
        m_lastSequence = sequence;
        // Kept apart from the buffer, which the next append() moves.
        m_current.assign(message.begin() + static_cast<long>(frame.headerSize), message.end());
        // The type is cast unchecked, so a caller may receive a value that MessageType does not
        // list.
        return ReadMessage{static_cast<MessageType>(message[1]), m_current};
    }
    return std::nullopt;
}

} // namespace zavrix::mirror

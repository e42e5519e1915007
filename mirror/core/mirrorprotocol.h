#pragma once

// The mirror's wire format, shared by zavrix-mirror (Linux) and zavrix-bridge.exe (Windows).
// Plain C++20 without Qt or any system header, so that g++ and mingw-w64 both compile it.
//
// One TCP connection per sender and receiver. The receiver speaks first (HELLO with a fresh
// random nonce); every later message of either side is bound to that nonce, so a message
// recorded on one connection is forged on any other. Each message:
//
//   u8      version (1)
//   u8      type
//   varint  payload length in bytes, at most kMaxPayload (at most 3 bytes)
//   varint  sequence number, 1 for the first message of each side, then one more (at most 10)
//   payload
//   16 bytes: HMAC-SHA256 (first half) over direction, nonce, header and payload
//
// A varint is 7 bits a byte, low first, the top bit set on all but the last (LEB128). The
// header of a message is 4 to 6 bytes in practice: the record changes at 50 Hz, so every byte
// counts on a slow link.
// All numbers little-endian.

#include "common/hostport.h"
#include "common/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavrix::mirror {

inline constexpr std::uint8_t kProtocolVersion = 1;
// The longest header: version, type, 3-byte length, 10-byte sequence.
inline constexpr std::size_t kMaxHeaderSize = 15;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kNonceSize = 16;
// A DATA message carries at most this much; a larger change is split over several messages.
inline constexpr std::size_t kMaxPayload = 64 * 1024 + 256;
inline constexpr std::size_t kMaxRangeLength = 0xffff;
// The same bound as the bridge's: far above any record, and it keeps a typo or a hostile
// message from filling /dev/shm (RAM).
inline constexpr std::uint32_t kMaxAreaSize = 256u * 1024 * 1024;
inline constexpr std::size_t kMaxAreaNameLength = 200;
inline constexpr std::size_t kMaxAreas = 64;
inline constexpr std::uint16_t kDefaultPort = 41001;

// Timing, in milliseconds.
inline constexpr std::int64_t kKeepAliveMs = 500;
// Without any message for this long the link counts as lost and the areas it made go.
inline constexpr std::int64_t kLinkTimeoutMs = 2000;
// A whole snapshot this often, so that a receiver whose area was changed by someone else is
// put right by itself.
inline constexpr std::int64_t kSnapshotPeriodMs = 5000;

enum class MessageType : std::uint8_t {
    Hello = 1,     // receiver -> sender: nonce[16]
    Area = 2,      // u8 id, u32 size, u8 name length, name: the area id now holds all zeros
    Data = 3,      // u8 id, u8 flags (bit 0: commit), ranges {varint gap, varint length,
                   // bytes}: each range starts gap bytes after the previous one's end (the first
                   // after offset 0)
    Gone = 4,      // u8 id: the area no longer exists on the sender
    KeepAlive = 5, // empty, either direction
    Resync = 6,    // receiver -> sender, empty: a message went missing, send every area whole
    // The input link (core/inputlink.h) on the same framing: the bridge opens as a receiver
    // does (Hello with its nonce), the server answers with a nonce of its own.
    InputNonce = 7,    // server -> bridge: nonce[16], which binds the bridge's later messages
    KeyCommand = 8,    // server -> bridge: one InputCommand
    KeyResult = 9,     // bridge -> server: one InputResult
    InputRefused = 10, // server -> bridge: u8 length, reason; the server closes after it
};

inline constexpr std::uint8_t kCommitFlag = 1;

// Which side wrote a message: part of what is authenticated, so that a receiver's message
// cannot be reflected back at it as the sender's.
enum class Direction : std::uint8_t { ToReceiver = 'S', ToSender = 'R' };

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Bytes = std::vector<std::uint8_t>;

// Computes HMAC-SHA256 with a key fixed at construction. Each platform brings its own: OpenSSL
// on Linux, CNG on Windows.
class MessageAuthenticator {
public:
    virtual ~MessageAuthenticator() = default;
    virtual std::array<std::uint8_t, 32> mac(std::span<const std::uint8_t> data) const = 0;
};

struct Range {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// Whether name can be an area's: it becomes a file name under /dev/shm and a Windows object
// name.
Verdict checkAreaName(std::string_view name);

// A receiver may store the areas under PREFIX + the sender's name, so that one beside its
// sender (on one machine) leaves the sender's own areas alone. Short, so that the simulator's
// names still fit under kMaxAreaNameLength with it.
inline constexpr std::size_t kMaxAreaPrefixLength = 64;
// Whether prefix can be put before area names.
Verdict checkAreaPrefix(std::string_view prefix);

// HOST[:PORT] of a receiver to send to, or [ADDRESS:]PORT to receive on.
struct Endpoint {
    std::string host; // empty: none given
    std::uint16_t port = kDefaultPort;
};
// By the rule of readHostPort() (common/hostport.h): HostRule::Connect for a sender's
// receivers (a host name to look up, port 41001 unless given), HostRule::Listen for a receiver
// (an address or localhost, the port required). A port is 1 to 65535.
Result<Endpoint> readEndpoint(std::string_view text, HostRule rule);

// Writes whole messages, signed and numbered, into an output buffer.
class MessageWriter {
public:
    MessageWriter(const MessageAuthenticator& auth, Direction direction)
        : m_auth(auth)
        , m_direction(direction) {}
    void setNonce(const Nonce& nonce) { m_nonce = nonce; }
    // Appends one message to out.
    void write(MessageType type, std::span<const std::uint8_t> payload, Bytes& out);

private:
    const MessageAuthenticator& m_auth;
    Direction m_direction;
    Nonce m_nonce{};
    std::uint64_t m_sequence = 0;
    Bytes m_scratch;
};

// What the reader made of the bytes so far.
struct ReadMessage {
    MessageType type;
    std::span<const std::uint8_t> payload; // valid until the next call
};

struct DropCounters {
    std::uint64_t forged = 0;    // the MAC does not match: wrong key, altered, made up
    std::uint64_t replayed = 0;  // a sequence number already seen
    std::uint64_t malformed = 0; // bad header, oversized, truncated, out of range, unknown area
    std::uint64_t total() const { return forged + replayed + malformed; }
};

// Cuts a byte stream into messages, checks each one's MAC and sequence and hands on only the
// authentic ones. A message that fails is dropped and counted; a header that cannot be
// trusted for a length ends the stream (failed() is true), since nothing after it can be found.
class MessageReader {
public:
    MessageReader(const MessageAuthenticator& auth, Direction direction)
        : m_auth(auth)
        , m_direction(direction) {}
    void setNonce(const Nonce& nonce) { m_nonce = nonce; }
    // The first message whose MAC fails is also tried with keyless, bound to no nonce: an end
    // without a key signs its refusal so (see SenderSession::refusal()).
    void setKeylessCheck(const MessageAuthenticator* keyless) { m_keyless = keyless; }
    // That first failed message was a keyless end's.
    bool forgedWithoutKey() const { return m_forgedWithoutKey; }
    void append(std::span<const std::uint8_t> bytes);
    // The next authentic message, or nullopt when no whole one is buffered (or failed()).
    std::optional<ReadMessage> next();
    bool failed() const { return m_failed; }
    // Bytes of an unfinished message: counted as truncated when the stream ends there.
    bool hasPartial() const { return m_buffer.size() > m_consumed; }
    void countMalformed() { ++m_counters.malformed; }
    const DropCounters& counters() const { return m_counters; }
    // True once after a message that may have been genuine went missing (a MAC failed, or the
    // sequence skipped a number): what follows may be a delta against a state not held.
    bool takeLoss() { return std::exchange(m_lost, false); }

private:
    const MessageAuthenticator& m_auth;
    Direction m_direction;
    Nonce m_nonce{};
    std::uint64_t m_lastSequence = 0;
    Bytes m_buffer;
    std::size_t m_consumed = 0;
    Bytes m_scratch;
    Bytes m_current;
    DropCounters m_counters;
    bool m_failed = false;
    bool m_lost = false;
    const MessageAuthenticator* m_keyless = nullptr;
    bool m_forgedWithoutKey = false;
};

// Byte helpers for payloads, little-endian, with bounds checks on reading.
void putU16(Bytes& out, std::uint16_t value);
void putU32(Bytes& out, std::uint32_t value);
void putU64(Bytes& out, std::uint64_t value);
// 7 bits a byte, low first, the top bit set on all but the last (LEB128): most gaps and lengths
// in a record take one byte.
void putVarint(Bytes& out, std::uint64_t value);

// Where a message's parts lie in bytes that begin with one, as far as the header tells.
struct MessageFrame {
    std::size_t headerSize = 0;
    std::uint32_t payloadLength = 0;
    std::uint64_t sequence = 0;
    std::size_t wholeSize() const { return headerSize + payloadLength + kMacSize; }
};
enum class FrameCheck { Whole, NeedMore, Bad };
// Reads the header at the start of bytes: Bad for a version or a length not to be trusted.
FrameCheck readFrame(std::span<const std::uint8_t> bytes, MessageFrame& frame);

class PayloadCursor {
public:
    explicit PayloadCursor(std::span<const std::uint8_t> data)
        : m_data(data) {}
    std::optional<std::uint8_t> u8();
    std::optional<std::uint16_t> u16();
    std::optional<std::uint32_t> u32();
    // At most 5 bytes and 32 bits; anything longer or larger is malformed.
    std::optional<std::uint32_t> varint();
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t count);
    bool atEnd() const { return m_position == m_data.size(); }

private:
    std::span<const std::uint8_t> m_data;
    std::size_t m_position = 0;
};

// Compares in constant time, so that a forger learns nothing from how long a refusal takes.
bool equalInConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

} // namespace zavrix::mirror

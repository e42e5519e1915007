#pragma once

#include "common/parsed.h"
#include "flightdata/flightrecord.h"
#include "flightdata/memorymodel.h"
#include "flightdata/valuewatch.h"

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The binary link to cockpit panels (microcontroller boards on a serial line or UDP). Every
// message is
//     0xA5  type  length  payload[length]  check(2 bytes, little-endian)
// where the check is CRC-16/CCITT-FALSE (polynomial 0x1021, start 0xFFFF, no reflection) over
// type, length and payload. All numbers in payloads are little-endian. A reader that meets a
// bad check or an impossible length drops one byte and looks for the next 0xA5, so garbage, a
// torn message or a board that restarts mid-message cost only the messages they touched.
namespace zavrix::panelwire {

inline constexpr std::uint8_t kStartByte = 0xA5;
inline constexpr std::size_t kHeaderSize = 3;
inline constexpr std::size_t kCheckSize = 2;
// Small enough that a board with 2 KiB of RAM can hold one whole message.
inline constexpr std::size_t kMaxPayload = 240;
inline constexpr std::size_t kMaxMessage = kHeaderSize + kMaxPayload + kCheckSize;
// Version 2 added the UDP token (see MessageType::Token); version 1 is still served on serial
// lines, where nothing changed.
inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::uint8_t kOldestSerialVersion = 1;
// The token a UDP board echoes to prove it receives at the address it sends from.
inline constexpr std::size_t kTokenSize = 8;
using Token = std::array<std::uint8_t, kTokenSize>;
// Entries of one subscription; each is kSubscriptionEntrySize bytes, so 32 fit one message.
inline constexpr std::size_t kMaxSubscription = 32;
inline constexpr std::size_t kSubscriptionEntrySize = 7;
// "part" of a subscription entry that means the whole field.
inline constexpr std::uint8_t kWholeField = 0xFF;
// Model byte while no model applies (never sent today; reserved for boards to show "no data").
inline constexpr std::uint8_t kNoModel = 0xFF;

enum class MessageType : std::uint8_t {
    // board -> server
    Hello = 0x01,          // version(1) name(0..32 bytes of text)
    Subscribe = 0x02,      // entries of field(1) part(1) maxHz(1) deadband(4, single)
    BoardHeartbeat = 0x03, // empty; a board that repeats it (or its subscription) stays known
    // token(8): over UDP the first message of every datagram after the hello, echoing the
    // token of the server's answer to it; a datagram without it gets nothing but that answer
    Token = 0x04,
    // one action of one control (a switch, a button, a knob):
    // count(1) index(1) kind(1) flags(1) positions(1) current(1) position(1) name(1..64)
    Control = 0x05,
    // control(1) value(1) state(1), and over UDP sequence(4) mac(8)
    Input = 0x06,
    // server -> board
    // model(1: 0 OF, 1 BMS2, 2 AF) flags(1: bit 0 simulator running), and in the answer to a
    // hello over UDP token(8)
    Model = 0x81,
    Values = 0x82,    // entries of field(1) part(1) length(1) bytes(length); length 0: absent
    Heartbeat = 0x83, // as Model, once a second when nothing else was sent
    Error = 0x84,     // code(1) field(1) text
    // nonce(8): over UDP after every hello; the board signs its inputs with it (see inputMac)
    Session = 0x85,
};

enum class ErrorCode : std::uint8_t {
    UnknownField = 1, // the field id is not in the table (answered as absent)
    BadPart = 2,      // slot or line out of range, or a part on a plain field
    SubscriptionTooLarge = 3,
    BadSubscription = 4, // the payload is not whole entries
    UnsupportedVersion = 5,
    BadDeadband = 6, // negative or NaN
    HelloFirst = 7,  // a subscription before the hello; over UDP, a datagram without the token
    // The field byte of these names the control.
    UnknownControl = 8,    // an input for a control the board did not declare, or out of its range
    InputRefused = 9,      // the router refused the action; the sentence says why
    BadControl = 10,       // a control message or an input of the wrong length or kind
    NotAuthenticated = 11, // a UDP input unsigned, wrongly signed or replayed
};

// What a control is on the board; how the server reads its inputs follows from it.
enum class ControlKind : std::uint8_t {
    Button = 1,   // momentary: down holds its action, up lets it go
    Switch = 2,   // two positions, an action each; or one action pressed at every change
    Switch3 = 3,  // three positions on two pins
    Selector = 4, // N positions (N pins, or a resistor ladder on one analog pin)
    Encoder = 5,  // quadrature knob: value is the signed count of detents, inc and dec actions
    Keypad = 6,   // a row/column matrix: value is the key, down holds it
    Pot = 7,      // an analog knob: steps (as Encoder, flag kControlSteps) or detents (as Selector)
};
inline constexpr std::uint8_t kMaxControlKind = 7;
// Flags of a control message.
inline constexpr std::uint8_t kControlNoSync = 0x01; // not pressed to its position on sync
inline constexpr std::uint8_t kControlSteps = 0x02;  // a pot read as inc/dec steps
// A button or keypad whose held keys are said down again every kHeldAgainMs (a UDP board: a
// datagram with its "up" may be lost); the server lets go of a key not said again within
// kHeldAgainBoundMs (three said-again datagrams lost in a row).
inline constexpr std::uint8_t kControlHeldAgain = 0x04;
inline constexpr unsigned kHeldAgainMs = 250;
inline constexpr unsigned kHeldAgainBoundMs = 1000;
// State byte of an input.
inline constexpr std::uint8_t kInputUp = 0;
inline constexpr std::uint8_t kInputDown = 1;
inline constexpr std::size_t kMaxActionName = 64;
inline constexpr std::size_t kControlHeaderSize = 7;
inline constexpr std::size_t kInputSize = 3;
inline constexpr std::size_t kMacSize = 8;
inline constexpr std::size_t kNonceSize = 8;
inline constexpr std::size_t kSignedInputSize = kInputSize + 4 + kMacSize;
using Mac = std::array<std::uint8_t, kMacSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
// The key a board and the server share for signed inputs (a key file's 64 hex digits).
inline constexpr std::size_t kInputKeySize = 32;

struct Message {
    MessageType type;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Message&, const Message&) = default;
};

std::uint16_t checkValue(std::span<const std::uint8_t> bytes);

// The message bytes; payloads larger than kMaxPayload are refused with an empty result.
std::vector<std::uint8_t> encodeMessage(MessageType type, std::span<const std::uint8_t> payload);

// Finds whole, checked messages in a byte stream, whatever was between them.
class MessageReader {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // The next whole message with a good check; nullopt when the buffer holds none yet.
    std::optional<Message> next();
    // Bytes dropped while looking for a message start (garbage, torn or damaged messages).
    std::size_t discardedBytes() const { return m_discarded; }
    std::size_t bufferedBytes() const { return m_buffer.size() - m_start; }
    // The line went quiet with a message start still waiting for its length's worth of bytes:
    // it was torn (or was no start), so look past it. The messages behind it are found by the
    // next calls of next().
    void skipStalled();
    // Forgets a half-read message, e.g. when the port was reopened.
    void clear();

private:
    void drop(std::size_t count);

    std::vector<std::uint8_t> m_buffer;
    std::size_t m_start = 0;
    std::size_t m_discarded = 0;
};

// ---- board -> server -------------------------------------------------------------------------

struct Hello {
    std::uint8_t version = kProtocolVersion;
    std::vector<std::uint8_t> name; // text, shown in the status; 0..32 bytes
};
std::vector<std::uint8_t> encodeHello(const Hello& hello);
Parsed<Hello> decodeHello(std::span<const std::uint8_t> payload);

struct SubscribedValue {
    std::uint8_t field = 0;          // index into kRecordFields
    std::uint8_t part = kWholeField; // array slot or text line; kWholeField: the whole field
    std::uint8_t maxHz = 0;          // 0: as often as it changes
    float deadband = 0;              // singles only; 0: exact
    friend bool operator==(const SubscribedValue&, const SubscribedValue&) = default;
};
std::vector<std::uint8_t> encodeSubscription(std::span<const SubscribedValue> values);
// Refuses payloads that are not whole entries or hold more than kMaxSubscription entries; the
// entries themselves are checked against the field table by subscriptionProblem().
Parsed<std::vector<SubscribedValue>> decodeSubscription(std::span<const std::uint8_t> payload);
// Why a value cannot be served under any layout (unknown field, part out of range); nullopt:
// it can.
std::optional<ErrorCode> subscriptionProblem(const SubscribedValue& value);
// The sentence of the error message that tells the board of such a problem, one per code.
std::string_view subscriptionProblemText(ErrorCode code);

// One action of one control, as the board declares it after its hello: one message per action,
// so that any number of controls and names fit the 240-byte payload.
struct ControlAction {
    std::uint8_t count = 1; // the controls the board has
    std::uint8_t index = 0; // this control, 0 .. count-1
    ControlKind kind = ControlKind::Button;
    std::uint8_t flags = 0;
    std::uint8_t positions = 1; // the actions of this control (keys of a keypad)
    std::uint8_t current = 0;   // the position the control is in now (switches, selectors)
    std::uint8_t position = 0;  // which of its actions this is
    std::string name;           // the action: a key file callback or key:MODS+KEY
    friend bool operator==(const ControlAction&, const ControlAction&) = default;
};
std::vector<std::uint8_t> encodeControl(const ControlAction& action);
Parsed<ControlAction> decodeControl(std::span<const std::uint8_t> payload);
// "button", "switch", "switch3", "selector", "encoder", "keypad", "pot".
std::string_view controlKindName(ControlKind kind);

struct Signature {
    std::uint32_t sequence = 0; // greater than the last one the server took in this session
    Mac mac{};
    friend bool operator==(const Signature&, const Signature&) = default;
};
// A control moved: a button or a key down or up, a switch to a position, a knob by detents.
struct Input {
    std::uint8_t control = 0;
    // the new position (switch, selector, pot detents), the key (keypad), the signed count of
    // detents or steps as a two's-complement byte (encoder, pot steps); 0 for a button
    std::uint8_t value = 0;
    std::uint8_t state = kInputDown; // kInputDown or kInputUp (buttons and keys)
    std::optional<Signature> signature;
    friend bool operator==(const Input&, const Input&) = default;
};
std::vector<std::uint8_t> encodeInput(const Input& input);
// 3 bytes unsigned, 15 signed; anything else is refused.
Parsed<Input> decodeInput(std::span<const std::uint8_t> payload);
// The first 8 bytes of HMAC-SHA256, keyed with the shared key, over the session's nonce and
// the input's first 7 bytes: control, value, state and the sequence (little-endian).
Mac inputMac(std::span<const std::uint8_t> key, const Nonce& nonce, const Input& input);

// ---- server -> board -------------------------------------------------------------------------

std::uint8_t modelByte(MemoryModel model);
// With a token: the answer to a hello over UDP.
std::vector<std::uint8_t> encodeModel(MemoryModel model, bool simActive,
                                      const std::optional<Token>& token = std::nullopt);
// The token a model message carries; nullopt when it carries none.
std::optional<Token> modelToken(std::span<const std::uint8_t> payload);

// The bytes a subscribed value has in `record` under `layout`: 4 for a single, a long and an
// array slot, 26 for a text line, 130 for a whole text, 4 per slot for a whole array. Empty
// when the layout lacks the field or the value cannot be served.
std::vector<std::uint8_t> valueBytes(const FlightRecord& record, RecordLayout layout,
                                     std::uint8_t field, std::uint8_t part);

struct ValueEntry {
    std::uint8_t field = 0;
    std::uint8_t part = kWholeField;
    std::vector<std::uint8_t> bytes; // empty: absent
    friend bool operator==(const ValueEntry&, const ValueEntry&) = default;
};
// Packs entries into as few Values payloads as fit kMaxPayload each, in order.
std::vector<std::vector<std::uint8_t>> encodeValues(std::span<const ValueEntry> entries);
Parsed<std::vector<ValueEntry>> decodeValues(std::span<const std::uint8_t> payload);

std::vector<std::uint8_t> encodeError(ErrorCode code, std::uint8_t field, std::string_view text);

// A board's name as text for a line of output: printable characters as they are (the name is
// read as UTF-8), and everything else escaped: control characters as \n, \r, \t or \x1b,
// invisible format characters and bytes that are no UTF-8 as \xHH per byte, backslashes and
// quotes as \\ and \". A name says what it likes, but it never starts a line of its own nor
// moves a terminal's cursor.
QString printableName(std::string_view name);

} // namespace zavrix::panelwire

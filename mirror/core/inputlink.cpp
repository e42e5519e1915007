/*
 * Turns key commands and results into payloads and back, and runs the two ends of the handshake
 * that carries them. The bridge sends a hello with its nonce, the server answers with its own
 * nonce under the bridge's, and the bridge's keep-alive under the server's nonce completes it.
 * Sessions do no input or output themselves: received bytes go in through receive(), and what is
 * to be sent is appended to the caller's buffer. When receive() returns false the session is over
 * and the problem text says why.
 */
#include "core/inputlink.h"

#include <algorithm>
#include <optional>

namespace zavrix::mirror {
namespace {

// The length takes one byte, and a longer reason is cut, because readReason() rejects a length
// above the same limit.
void putReason(Bytes& out, const std::string& reason) {
    const std::size_t length = std::min(reason.size(), kMaxReasonLength);
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), reason.begin(), reason.begin() + static_cast<long>(length));
}

std::optional<std::string> readReason(PayloadCursor& cursor) {
    const auto length = cursor.u8();
    if (!length || *length > kMaxReasonLength)
        return std::nullopt;
    const auto bytes = cursor.bytes(*length);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// The copy is not bounded by the nonce's size: callers must first check that the payload is
// exactly kNonceSize long, as both receive() methods do.
Nonce nonceOf(std::span<const std::uint8_t> payload) {
    Nonce nonce{};
    std::copy(payload.begin(), payload.end(), nonce.begin());
    return nonce;
}

} // namespace

// Layout: id (4 bytes), action (1), hold time (2), stroke count (1), then scan code and modifiers
// per stroke, so one stroke makes 10 bytes. Strokes beyond kMaxStrokes are left out, and the count
// says how many were written.
Bytes encodeCommand(const InputCommand& command) {
    Bytes out;
    putU32(out, command.id);
    out.push_back(static_cast<std::uint8_t>(command.action));
    putU16(out, command.holdMs);
    const std::size_t count = std::min(command.strokes.size(), kMaxStrokes);
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(command.strokes[i].scanCode);
        out.push_back(command.strokes[i].modifiers);
    }
    return out;
}

// Accepts a payload only as a whole: one bad field fails the command, so that no part of a
// combination is typed alone.
Result<InputCommand> decodeCommand(std::span<const std::uint8_t> payload) {
    using Decoded = Result<InputCommand>;
    PayloadCursor cursor(payload);
    const auto id = cursor.u32();
    const auto action = cursor.u8();
    const auto hold = cursor.u16();
    const auto count = cursor.u8();
    if (!id || !action || !hold || !count)
        return Decoded::failure("a key command is cut short");
    InputCommand command;
    command.id = *id;
    command.holdMs = *hold;
    // The enum's fixed underlying type makes casting any byte valid, so the switch is what keeps
    // unknown actions out. A new KeyAction must be added here too.
    switch (static_cast<KeyAction>(*action)) {
    case KeyAction::Press:
    case KeyAction::Down:
    case KeyAction::Up:
        command.action = static_cast<KeyAction>(*action);
        break;
    default:
        return Decoded::failure("unknown key action " + std::to_string(*action));
    }
    // An Up finds its keys through the id of its Down and needs no strokes; Press and Down need at
    // least one.
    const std::size_t least = command.action == KeyAction::Up ? 0 : 1;
    if (*count < least || *count > kMaxStrokes)
        return Decoded::failure("a key command has " + std::to_string(least) + " to " +
                                std::to_string(kMaxStrokes) + " strokes, not " +
                                std::to_string(*count));
    for (std::uint8_t i = 0; i < *count; ++i) {
        const auto scan = cursor.u8();
        const auto modifiers = cursor.u8();
        if (!scan || !modifiers)
            return Decoded::failure("a key command is cut short");
        if (*scan == 0)
            return Decoded::failure("scan code 0 is no key");
        if ((*modifiers & ~kModifierBits) != 0)
            return Decoded::failure("unknown modifier bits");
        command.strokes.push_back({*scan, *modifiers});
    }
    // Leftover bytes mean that the two ends disagree on the layout, so the fields read so far are
    // not used either.
    if (!cursor.atEnd())
        return Decoded::failure("bytes after a key command");
    return command;
}

Bytes encodeResult(const InputResult& result) {
    Bytes out;
    putU32(out, result.id);
    out.push_back(static_cast<std::uint8_t>(result.outcome));
    putReason(out, result.reason);
    return out;
}

// Mirrors encodeResult(): id, outcome, then the reason, which may be empty but must end the
// payload exactly.
Result<InputResult> decodeResult(std::span<const std::uint8_t> payload) {
    using Decoded = Result<InputResult>;
    PayloadCursor cursor(payload);
    const auto id = cursor.u32();
    const auto outcome = cursor.u8();
    if (!id || !outcome)
        return Decoded::failure("a key result is cut short");
    InputResult result;
    result.id = *id;
    switch (static_cast<InputOutcome>(*outcome)) {
    case InputOutcome::Typed:
    case InputOutcome::NotInFront:
    case InputOutcome::Failed:
    case InputOutcome::Released:
        result.outcome = static_cast<InputOutcome>(*outcome);
        break;
    default:
        return Decoded::failure("unknown outcome " + std::to_string(*outcome));
    }
    auto reason = readReason(cursor);
    if (!reason || !cursor.atEnd())
        return Decoded::failure("a key result's reason is malformed");
    result.reason = std::move(*reason);
    return result;
}

// The directions are crossed with the bridge's: what this end writes as ToReceiver the bridge
// reads as ToReceiver, and the other way round for ToSender.
InputServerSession::InputServerSession(const MessageAuthenticator& auth, const Nonce& nonce)
    : m_writer(auth, Direction::ToReceiver)
    , m_reader(auth, Direction::ToSender)
    , m_nonce(nonce) {}

bool InputServerSession::receive(std::span<const std::uint8_t> bytes, std::int64_t nowMs,
                                 Bytes& out) {
    m_reader.append(bytes);
    while (const auto message = m_reader.next()) {
        m_lastHeardMs = nowMs;
        if (!m_answered) {
            if (message->type != MessageType::Hello || message->payload.size() != kNonceSize) {
                m_problem = "it does not speak this protocol (another program, or another "
                            "version)";
                return false;
            }
            // Bound to the bridge's nonce; everything the bridge sends from here on is bound to
            // this end's.
            m_writer.setNonce(nonceOf(message->payload));
            m_writer.write(MessageType::InputNonce, m_nonce, out);
            // Only now, since the hello was signed without a nonce and had to be read before this
            // one applied.
            m_reader.setNonce(m_nonce);
            m_answered = true;
            continue;
        }
        // A message read under this end's fresh nonce shows that the bridge holds the key and is
        // answering now, whatever its type. Until then send() writes nothing.
        m_ready = true;
        if (message->type == MessageType::KeepAlive && message->payload.empty())
            continue;
        if (message->type == MessageType::KeyResult) {
            if (auto result = decodeResult(message->payload)) {
                m_results.push_back(std::move(result).value());
                continue;
            }
        }
        // Reached by a message of another type or with a payload that does not decode: it is
        // counted and the link goes on.
        m_reader.countMalformed();
    }
    // Before the handshake a forged message can only mean a hello under another key. Later ones do
    // not end the session here.
    if (!m_answered && m_reader.counters().forged > 0) {
        m_otherKey = true;
        m_problem = "the bridge uses another key";
        // Written before any other message, so with the nonce still unset (all zeros).
        if (m_refusal.empty())
            m_writer.write(MessageType::KeepAlive, {}, m_refusal);
        return false;
    }
    if (m_reader.failed()) {
        m_problem = "it sent something that is not this protocol";
        return false;
    }
    return true;
}

// A command given before the bridge has proved itself is dropped, not kept for later.
void InputServerSession::send(const InputCommand& command, Bytes& out) {
    if (m_ready)
        m_writer.write(MessageType::KeyCommand, encodeCommand(command), out);
}

void InputServerSession::keepAlive(Bytes& out) {
    if (m_answered)
        m_writer.write(MessageType::KeepAlive, {}, out);
}

// Needs the bridge's nonce, so it does nothing before the hello was answered. The bridge takes the
// reason into its own problem text.
void InputServerSession::refuse(const std::string& reason, Bytes& out) {
    if (!m_answered)
        return;
    Bytes payload;
    putReason(payload, reason);
    m_writer.write(MessageType::InputRefused, payload, out);
}

InputBridgeSession::InputBridgeSession(const MessageAuthenticator& auth, const Nonce& nonce)
    : m_writer(auth, Direction::ToSender)
    , m_reader(auth, Direction::ToReceiver)
    , m_nonce(nonce) {}

// Call once, before receive(): without the reader's nonce the server's answer would not verify.
void InputBridgeSession::start(Bytes& out) {
    // The hello is signed without a nonce; the server's answer must be bound to this one.
    m_writer.write(MessageType::Hello, m_nonce, out);
    m_reader.setNonce(m_nonce);
}

bool InputBridgeSession::receive(std::span<const std::uint8_t> bytes, std::int64_t nowMs,
                                 Bytes& out) {
    m_reader.append(bytes);
    while (const auto message = m_reader.next()) {
        m_lastHeardMs = nowMs;
        if (!m_ready) {
            if (message->type != MessageType::InputNonce || message->payload.size() != kNonceSize) {
                m_problem = "the server does not speak this protocol (another program, or "
                            "another version)";
                return false;
            }
            // Set before the keep-alive is written, or the server, which by now reads under its
            // own nonce, would take it for forged.
            m_writer.setNonce(nonceOf(message->payload));
            m_ready = true;
            // Proves this end to the server at once, under the server's nonce.
            m_writer.write(MessageType::KeepAlive, {}, out);
            continue;
        }
        // In this switch continue goes on to the next message, while break falls through to the
        // malformed count.
        switch (message->type) {
        case MessageType::KeepAlive:
            if (message->payload.empty())
                continue;
            break;
        case MessageType::KeyCommand:
            if (auto command = decodeCommand(message->payload)) {
                m_commands.push_back(std::move(command).value());
                continue;
            }
            break;
        case MessageType::InputRefused: {
            PayloadCursor cursor(message->payload);
            const auto reason = readReason(cursor);
            // Holds even when the reason cannot be read. The loop's drop() looks at it to choose
            // the longest retry delay.
            m_refused = true;
            m_problem = reason && cursor.atEnd() && !reason->empty()
                            ? "the server refused this bridge: " + *reason
                            : "the server refused this bridge";
            return false;
        }
        default:
            break;
        }
        m_reader.countMalformed();
    }
    // Also how a refusal over differing keys shows here: the server's keep-alive under its own key
    // counts as forged.
    if (!m_ready && m_reader.counters().forged > 0) {
        m_problem = "the server uses another key";
        return false;
    }
    if (m_reader.failed()) {
        m_problem = "the server sent something that is not this protocol";
        return false;
    }
    return true;
}

// Without a finished handshake there is no server nonce to sign under, so the result is dropped.
void InputBridgeSession::sendResult(const InputResult& result, Bytes& out) {
    if (m_ready)
        m_writer.write(MessageType::KeyResult, encodeResult(result), out);
}

void InputBridgeSession::keepAlive(Bytes& out) {
    if (m_ready)
        m_writer.write(MessageType::KeepAlive, {}, out);
}

} // namespace zavrix::mirror

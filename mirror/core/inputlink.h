#pragma once

// The input link between zavrix-server (--input-listen) and zavrix-bridge.exe (--input): the
// key commands and their results as payloads, and both ends of one connection as pure state
// machines, bytes in and bytes out, on the mirror's framing (core/mirrorprotocol.h: HMAC per
// message, sequence numbers, nonces).
//
// The bridge connects, yet it opens as a mirror receiver does: a Hello with a nonce of its own,
// signed but bound to no nonce. The server answers with InputNonce, bound to the bridge's
// nonce, carrying a nonce of the server's own, to which every later message of the bridge is
// bound. So each end accepts only messages made for this very connection: a recorded command
// typed again, or a recorded bridge played to the server, fails its MAC. The bridge types
// nothing before that answer, and the server counts a bridge as there only once one message
// under its own nonce came.
//
//   bridge                          server
//   Hello(bridge nonce)       ->
//                             <-    InputNonce(server nonce)          bound to the bridge's
//   KeepAlive                 ->                                      bound to the server's
//                             <-    KeyCommand ... / InputRefused
//   KeyResult ...             ->
//
// Payloads, little-endian:
//   KeyCommand:   u32 id, u8 action, u16 holdMs, u8 count (0 to 2), count x {u8 scan, u8 mods}
//   KeyResult:    u32 id, u8 outcome, u8 length, reason (at most kMaxReasonLength bytes)
//   InputRefused: u8 length, reason

#include "core/inputcommands.h"
#include "core/mirrorprotocol.h"

#include "common/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zavrix::mirror {

inline constexpr std::uint16_t kDefaultInputPort = 41002;
// One stroke, or two for a combination.
inline constexpr std::size_t kMaxStrokes = 2;
inline constexpr std::size_t kMaxReasonLength = 200;
inline constexpr std::uint8_t kModifierBits = kModShift | kModCtrl | kModAlt;

Bytes encodeCommand(const InputCommand& command);
// Every field checked: a known action, 1 to kMaxStrokes strokes (0 allowed for Up), no scan
// code 0, only the three modifier bits, nothing after the last stroke.
Result<InputCommand> decodeCommand(std::span<const std::uint8_t> payload);
// The reason is cut to kMaxReasonLength bytes.
Bytes encodeResult(const InputResult& result);
Result<InputResult> decodeResult(std::span<const std::uint8_t> payload);

// The server's end of one connection.
class InputServerSession {
public:
    InputServerSession(const MessageAuthenticator& auth, const Nonce& nonce);

    // Bytes from the bridge; answers go to out. False when the connection is to close:
    // problem() says why (and refusal() holds what to send first, for another key).
    bool receive(std::span<const std::uint8_t> bytes, std::int64_t nowMs, Bytes& out);
    // The bridge proved it has the key and is on this connection: commands may go.
    bool ready() const { return m_ready; }
    // Nothing is written before ready().
    void send(const InputCommand& command, Bytes& out);
    void keepAlive(Bytes& out);
    // Tells a ready bridge why it is turned away; the connection closes after it.
    void refuse(const std::string& reason, Bytes& out);
    std::vector<InputResult> takeResults() { return std::exchange(m_results, {}); }
    std::int64_t lastHeardMs() const { return m_lastHeardMs; }
    const DropCounters& counters() const { return m_reader.counters(); }
    const std::string& problem() const { return m_problem; }
    // After a hello under another key: one message signed with this end's key and no nonce,
    // so that the bridge can say "another key" (no bridge accepts it as anything else).
    const Bytes& refusal() const { return m_refusal; }
    // The hello failed its MAC: another key.
    bool otherKey() const { return m_otherKey; }

private:
    MessageWriter m_writer;
    MessageReader m_reader;
    Nonce m_nonce;
    bool m_answered = false;
    bool m_ready = false;
    bool m_otherKey = false;
    std::int64_t m_lastHeardMs = 0;
    std::string m_problem;
    std::vector<InputResult> m_results;
    Bytes m_refusal;
};

// The bridge's end of one connection.
class InputBridgeSession {
public:
    InputBridgeSession(const MessageAuthenticator& auth, const Nonce& nonce);

    // The hello that opens the connection.
    void start(Bytes& out);
    // Bytes from the server; false when the connection is to close (problem() says why).
    bool receive(std::span<const std::uint8_t> bytes, std::int64_t nowMs, Bytes& out);
    // The server answered under this end's nonce: its commands are authentic and fresh.
    bool ready() const { return m_ready; }
    std::vector<InputCommand> takeCommands() { return std::exchange(m_commands, {}); }
    void sendResult(const InputResult& result, Bytes& out);
    void keepAlive(Bytes& out);
    std::int64_t lastHeardMs() const { return m_lastHeardMs; }
    const DropCounters& counters() const { return m_reader.counters(); }
    const std::string& problem() const { return m_problem; }
    // The server turned this bridge away on purpose (problem() has its reason): no use
    // hurrying back.
    bool refused() const { return m_refused; }

private:
    MessageWriter m_writer;
    MessageReader m_reader;
    Nonce m_nonce;
    bool m_ready = false;
    bool m_refused = false;
    std::int64_t m_lastHeardMs = 0;
    std::string m_problem;
    std::vector<InputCommand> m_commands;
};

} // namespace zavrix::mirror

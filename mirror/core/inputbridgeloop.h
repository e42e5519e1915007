#pragma once

// The bridge's end of the input link as a loop over one socket, the same on Windows and (for
// the tests) on Linux: it connects to the server, hands what the server sends to the
// InputPlayer and sends back what became of it. Like the mirror's loops it goes round as read,
// housekeeping, write, with one failure path, and it comes back with a back-off when the
// server goes away.

#include "core/inputlink.h"
#include "core/inputplayer.h"
#include "core/mirrorsocket.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace zavrix::mirror {

using Say = std::function<void(const std::string&)>;

// The first retry after a lost link, doubled after each failed one up to the longest (ms).
inline constexpr std::int64_t kInputRetryMs = 500;
inline constexpr std::int64_t kInputLongestRetryMs = 4000;

class InputBridgeLoop {
public:
    InputBridgeLoop(const MessageAuthenticator& auth, std::function<Nonce()> nonce, Endpoint server,
                    InputPlayer& player, Say say)
        : m_auth(auth)
        , m_nonce(std::move(nonce))
        , m_server(std::move(server))
        , m_player(player)
        , m_say(std::move(say)) {}
    InputBridgeLoop(const InputBridgeLoop&) = delete;
    InputBridgeLoop& operator=(const InputBridgeLoop&) = delete;

    // Types until stop is set; every key held is let go on return.
    void run(const std::atomic<bool>& stop);

private:
    enum class Phase { Idle, Connecting, Connected };

    void startConnecting(std::int64_t nowMs);
    // Each returns why the link is to close, or nothing.
    std::string finishConnecting(bool ready, std::int64_t nowMs);
    std::string readFrom(bool ready, std::int64_t nowMs);
    std::string housekeeping(std::int64_t nowMs);
    std::string writeTo(std::int64_t nowMs);
    void drop(const std::string& why, std::int64_t nowMs);
    void problem(const std::string& what);
    void sayDropped(std::int64_t nowMs);

    const MessageAuthenticator& m_auth;
    std::function<Nonce()> m_nonce;
    Endpoint m_server;
    InputPlayer& m_player;
    Say m_say;
    std::string m_name;
    Phase m_phase = Phase::Idle;
    net::OwnedSocket m_socket;
    std::unique_ptr<InputBridgeSession> m_session;
    Bytes m_out;
    std::int64_t m_since = 0;
    std::int64_t m_lastSentMs = 0;
    std::int64_t m_nextAttemptMs = 0;
    std::int64_t m_retryMs = kInputRetryMs;
    std::string m_lastProblem; // said once until the state changes
    std::uint64_t m_saidNotInFront = 0;
    std::int64_t m_lastNotInFrontLineMs = 0;
    std::vector<std::uint8_t> m_chunk;
};

} // namespace zavrix::mirror

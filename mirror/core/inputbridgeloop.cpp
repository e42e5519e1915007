/*
 * Runs the bridge's end of the input link in one blocking loop over one socket. The phase goes
 * from Idle through Connecting to Connected, and a failure in any of them leads through drop()
 * back to Idle with a later next attempt. While connected, a round reads into the session, moves
 * its commands to the player and the player's results into m_out, then flushes m_out; a step that
 * returns a reason skips the rest and closes the link. The session lives only while connected, but
 * the player and the retry delay outlast it.
 */
#include "core/inputbridgeloop.h"

#include "core/mirrorends.h"

#include <algorithm>

namespace zavrix::mirror {
namespace {

// The loop looks at the stop flag at least this often (ms).
constexpr std::int64_t kLongestWaitMs = 100;
// A connect that takes longer is given up (ms).
constexpr std::int64_t kConnectTimeoutMs = 3000;
// How often the count of commands dropped for another window in front is said, at most (ms).
constexpr std::int64_t kNotInFrontLineMs = 1000;

} // namespace

void InputBridgeLoop::run(const std::atomic<bool>& stop) {
    m_name = endpointName(m_server);
    m_chunk.resize(4096);
    std::vector<net::PollItem> polls(1);
    while (!stop) {
        std::int64_t now = net::monotonicMs();
        startConnecting(now);
        // The shortest limit wins: 100 ms for the stop flag, the player's next step, or when idle
        // the next attempt. An attempt 40 ms away with nothing sooner gives 40; an overdue one
        // gives 0, not a negative timeout.
        std::int64_t wait = kLongestWaitMs;
        if (const std::int64_t next = m_player.advance(now); next >= 0)
            wait = std::min(wait, next);
        if (m_phase == Phase::Idle)
            wait = std::clamp<std::int64_t>(m_nextAttemptMs - now, 0, wait);
        // A pending connect shows its end as writable. Once connected, writability is asked for
        // only with output waiting, or a quiet socket would end the poll at once, round after
        // round.
        polls[0] = {m_socket.get(), m_phase == Phase::Connected,
                    m_phase == Phase::Connecting || !m_out.empty()};
        net::pollSockets(polls, static_cast<int>(wait));
        now = net::monotonicMs();

        std::string why;
        if (m_phase == Phase::Connecting) {
            why = finishConnecting(polls[0].ready, now);
        } else if (m_phase == Phase::Connected) {
            why = readFrom(polls[0].ready, now);
            if (why.empty())
                why = housekeeping(now);
            if (why.empty())
                why = writeTo(now);
        }
        if (!why.empty())
            drop(why, now);
    }
    if (m_phase != Phase::Idle)
        drop("the bridge stops", net::monotonicMs());
    m_player.releaseAll("the bridge stops");
}

void InputBridgeLoop::startConnecting(std::int64_t nowMs) {
    if (m_phase != Phase::Idle || nowMs < m_nextAttemptMs)
        return;
    Result<net::OwnedSocket> socket = net::connectStart(m_server);
    if (!socket) {
        // A connect that cannot even start takes the same path, so it backs off too instead of
        // being tried again every round.
        drop(socket.reason(), nowMs);
        return;
    }
    m_socket = std::move(socket).value();
    m_phase = Phase::Connecting;
    m_since = nowMs;
}

std::string InputBridgeLoop::finishConnecting(bool ready, std::int64_t nowMs) {
    if (!ready)
        return nowMs - m_since >= kConnectTimeoutMs ? "cannot connect: no answer" : std::string();
    if (const Verdict connected = net::connectFinished(m_socket.get()); !connected)
        return "cannot connect: " + connected.reason();
    m_phase = Phase::Connected;
    // From here m_since no longer times the connect: it is the start from which housekeeping()
    // measures the server's silence.
    m_since = m_lastSentMs = nowMs;
    m_session = std::make_unique<InputBridgeSession>(m_auth, m_nonce());
    // This only queues the hello in m_out; the next round's poll then asks for writability and
    // writeTo() sends it.
    m_session->start(m_out);
    return {};
}

std::string InputBridgeLoop::readFrom(bool ready, std::int64_t nowMs) {
    const bool wasReady = m_session->ready();
    std::string error;
    while (ready) {
        const long got = net::receiveSome(m_socket.get(), m_chunk.data(), m_chunk.size(), error);
        if (got == 0) {
            if (m_session->ready())
                return "the server closed the connection";
            // A server turns away a bridge with another key by closing at once: what it sent
            // before (read above) says so, if anything does.
            return m_session->problem().empty() ? "the server closed the connection"
                                                : m_session->problem();
        }
        if (got == net::kWouldBlock)
            break;
        if (got < 0)
            return error;
        if (!m_session->receive(std::span(m_chunk.data(), static_cast<std::size_t>(got)), nowMs,
                                m_out))
            return m_session->problem();
    }
    if (!wasReady && m_session->ready()) {
        // Only a finished handshake resets the delay. A server that accepts the connection and
        // then closes it keeps the back-off growing.
        m_lastProblem.clear();
        m_retryMs = kInputRetryMs;
        m_say(m_name + ": connected");
    }
    return {};
}

std::string InputBridgeLoop::housekeeping(std::int64_t nowMs) {
    for (InputCommand& command : m_session->takeCommands())
        m_player.take(std::move(command));
    // Run again after the new commands are in, so that results already there leave with this
    // round's write.
    m_player.advance(nowMs);
    for (const InputResult& result : m_player.takeResults())
        m_session->sendResult(result, m_out);
    sayDropped(nowMs);
    // Until the first message arrives the connect time stands in, which gives a new link the full
    // timeout to answer.
    const std::int64_t heard = std::max(m_session->lastHeardMs(), m_since);
    if (nowMs - heard >= kLinkTimeoutMs)
        return m_session->ready() ? "nothing heard for 2 s" : "the server did not answer";
    // Results queued above already tell the server that the bridge is alive, so a keep-alive is
    // added only to an empty buffer.
    if (m_out.empty() && nowMs - m_lastSentMs >= kKeepAliveMs)
        m_session->keepAlive(m_out);
    return {};
}

std::string InputBridgeLoop::writeTo(std::int64_t nowMs) {
    if (!m_out.empty())
        m_lastSentMs = nowMs;
    std::string error;
    return net::flush(m_socket.get(), m_out, error) ? std::string() : error;
}

void InputBridgeLoop::sayDropped(std::int64_t nowMs) {
    const std::uint64_t dropped = m_player.notInFront();
    // A count held back here is not lost: with 1 said and 3 reached 400 ms later, the line saying
    // 3 comes once the second is over.
    if (dropped == m_saidNotInFront || nowMs - m_lastNotInFrontLineMs < kNotInFrontLineMs)
        return;
    m_say("not typed: " + std::string(kNotInFrontReason) + " (" + std::to_string(dropped) +
          (dropped == 1 ? " command" : " commands") + " dropped so far)");
    m_saidNotInFront = dropped;
    m_lastNotInFrontLineMs = nowMs;
}

void InputBridgeLoop::problem(const std::string& what) {
    if (what != m_lastProblem)
        m_say(m_name + ": " + what);
    m_lastProblem = what;
}

void InputBridgeLoop::drop(const std::string& why, std::int64_t nowMs) {
    const bool wasReady = m_session && m_session->ready();
    const bool refused = m_session && m_session->refused();
    // Nothing stays pressed without a server to say when to let go.
    const std::size_t released = m_player.releaseAll("the link to the server was lost");
    // Thrown away: the server that asked is gone, and the next session must not send results for
    // commands it never received.
    m_player.takeResults();
    m_socket.reset();
    m_session.reset();
    m_out.clear();
    m_phase = Phase::Idle;
    // Uses the delay before it is doubled below: from 500 ms, failures in a row wait 500, 1000,
    // 2000, 4000 and then 4000 again.
    m_nextAttemptMs = nowMs + m_retryMs;
    const std::string again = refused ? "; trying again now and then" : "; trying again";
    if (wasReady) {
        m_say(m_name + ": connection lost (" + why + ")" +
              (released ? ", " + std::to_string(released) + " held keys released" : "") + again);
        // Differs from what problem() is given, so the first failed reconnect is said and its
        // repeats are not.
        m_lastProblem = "connection lost";
    } else {
        problem(why + again);
    }
    // Back off while it fails; a server that turned this bridge away waits the longest.
    m_retryMs = refused ? kInputLongestRetryMs : std::min(2 * m_retryMs, kInputLongestRetryMs);
}

} // namespace zavrix::mirror

#include "core/mirrorends.h"

#include <algorithm>
#include <thread>

namespace zavrix::mirror {
namespace {

// One sender and a few receivers is the setting: the places of senders that authenticated.
constexpr std::size_t kMaxSenders = 16;
// Connections that have not authenticated yet have places of their own, so that strangers can
// never keep a sender out. When they are all taken, a newcomer pushes out the oldest of them:
// a flood of strangers then holds each place only until this many more have come, and a
// genuine sender, which answers the hello within a round trip, gets through.
constexpr std::size_t kMaxStrangers = 64;
// A connection sends an authentic message within this of connecting or is closed (ms): a
// genuine sender answers the hello at once, a stranger trickling bytes gives its place up.
constexpr std::int64_t kGreetingMs = 1000;
// Connections taken from the listener in one round at most: fewer than the strangers' places,
// so that none is pushed out by others accepted in the same round before its hello went out.
constexpr std::size_t kMaxAcceptsPerRound = kMaxStrangers / 4;
// While strangers crowd in, their closes are said as one count this often (ms).
constexpr std::int64_t kQuietReportMs = 1000;
// The only wait in the receiver's round, so it also sets how late timers are noticed: a keep-alive
// due after 500 ms may go out about 100 ms later on a quiet link.
constexpr int kReceiverPollMs = 100;
// How often a changed drop count is said, per connection (ms).
constexpr std::int64_t kDropReportMs = 1000;
// A receiver that cannot be reached is tried again this often (ms).
constexpr std::int64_t kRetryMs = 1000;
// A connect that takes longer is given up (ms): the link may be cut.
constexpr std::int64_t kConnectTimeoutMs = 3000;

// Holds a flag for as long as it lives; held only to copy a short string.
class FlagLock {
public:
    explicit FlagLock(std::atomic_flag& flag)
        : m_flag(flag) {
        // Acquire here and release in the destructor make the string written by one holder visible
        // to the next. Yielding lets the holder run instead of spinning through its time slice.
        while (m_flag.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
    }
    ~FlagLock() { m_flag.clear(std::memory_order_release); }
    // A copy would clear the flag a second time, perhaps while another thread holds it.
    FlagLock(const FlagLock&) = delete;
    FlagLock& operator=(const FlagLock&) = delete;

private:
    std::atomic_flag& m_flag;
};

// Why a sender is refused, in this end's words: keyed says whether this end has a key.
std::string mismatchLine(Mismatch mismatch, bool keyed) {
    switch (mismatch) {
    case Mismatch::OtherKey:
        return keyed ? "the sender uses another key"
                     : "the sender uses a key and this end has none";
    case Mismatch::NoKey:
        return "the sender has no key and this end has one";
    case Mismatch::NotThisProtocol:
        return "the sender does not speak this protocol (another program, or another version)";
    case Mismatch::None:
        break;
    }
    return {};
}

std::string dropLine(const DropCounters& counters) {
    return "dropped " + std::to_string(counters.total()) + " messages (forged " +
           std::to_string(counters.forged) + ", replayed " + std::to_string(counters.replayed) +
           ", malformed " + std::to_string(counters.malformed) + ")";
}

} // namespace

std::string endpointName(const Endpoint& endpoint) {
    // A colon in the host means an IPv6 address, whose own colons need brackets to stand apart
    // from the port: "::1" becomes "[::1]:41001", a plain name stays "host:41001".
    const bool bracket = endpoint.host.find(':') != std::string::npos;
    return (bracket ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
           std::to_string(endpoint.port);
}

bool ReceiverLoop::listen(const Endpoint& endpoint, bool keyed) {
    m_keyed = keyed;
    Endpoint where = endpoint;
    if (where.host.empty() && !keyed)
        where.host = "127.0.0.1";
    Result<net::Listener> listening = net::listenOn(where, !keyed);
    if (!listening) {
        m_error = listening.reason();
        if (!keyed && !endpoint.host.empty() && m_error.find("loopback") != std::string::npos)
            m_error += "; give a key to accept other machines";
        return false;
    }
    m_listener = std::move(listening->socket);
    m_listenAddress = listening->address;
    m_error.clear();
    return true;
}

std::string ReceiverLoop::mirroredFrom() const {
    FlagLock lock(m_statusLock);
    return m_mirroredFrom;
}

void ReceiverLoop::publishStatus(std::string from) {
    FlagLock lock(m_statusLock);
    m_mirroredFrom = std::move(from);
}

void ReceiverLoop::run(const std::atomic<bool>& stop) {
    m_sessionRules = m_rules;
    if (!m_keyed)
        m_sessionRules.keyless = nullptr;
    m_chunk.resize(64 * 1024);
    std::vector<net::PollItem> polls;
    while (!stop) {
        polls.clear();
        polls.push_back({m_listener.get(), true, false});
        for (const auto& connection : m_connections)
            polls.push_back({connection.socket.get(), true, !connection.out.empty()});
        net::pollSockets(polls, kReceiverPollMs);
        const std::int64_t now = net::monotonicMs();

        // Before accepting, which may close the oldest stranger.
        std::size_t index = 0;
        for (auto& connection : m_connections)
            connection.readable = polls[++index].ready;
        if (polls[0].ready)
            acceptSenders(now);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            std::string why = it->readable ? readFrom(*it, now) : std::string();
            takeNews(*it, now);
            if (why.empty())
                why = housekeeping(*it, now);
            if (why.empty())
                why = writeTo(*it);
            it = why.empty() ? std::next(it) : closeConnection(it, why);
        }

        sayQuietCloses(now);
        m_areas.expire(now);
        publishStatus(m_areas.mirroredFrom());
    }

    for (auto it = m_connections.begin(); it != m_connections.end();)
        it = closeConnection(it, "the receiver stops");
    m_mismatchSaid.clear();
    m_areas.clear();
    publishStatus({});
}

void ReceiverLoop::acceptSenders(std::int64_t nowMs) {
    std::string peer;
    for (std::size_t taken = 0; taken < kMaxAcceptsPerRound; ++taken) {
        net::OwnedSocket socket = net::acceptOne(m_listener.get(), peer);
        if (!socket)
            break;
        std::size_t strangers = 0;
        std::size_t senders = 0;
        for (const auto& connection : m_connections)
            ++(connection.authenticated() ? senders : strangers);
        const bool crowded = strangers >= kMaxStrangers;
        if (crowded) {
            // The list is in the order of connecting: the first stranger is the oldest.
            const auto oldest = std::find_if(
                m_connections.begin(), m_connections.end(),
                [](const Connection& connection) { return !connection.authenticated(); });
            closeConnection(oldest, "pushed out by a newer connection");
        }
        Connection connection;
        connection.socket = std::move(socket);
        connection.peer = peer;
        connection.session =
            std::make_unique<ReceiverSession>(m_auth, m_areas, m_nonce(), m_sessionRules);
        connection.session->start(connection.out);
        connection.connectedMs = connection.lastHeardMs = connection.lastSentMs = nowMs;
        // Not polled yet: something may be waiting all the same.
        connection.readable = true;
        // While strangers crowd in, or no sender's place is free, a line each would be a flood
        // of its own: such a connection is said once it authenticates.
        connection.announced = !crowded && senders < kMaxSenders;
        if (connection.announced)
            m_say(peer + ": sender connected");
        m_connections.push_back(std::move(connection));
    }
}

void ReceiverLoop::admit(Connection& connection) {
    std::size_t senders = 0;
    for (const auto& other : m_connections)
        if (&other != &connection && other.authenticated() && other.closing.empty())
            ++senders;
    if (senders >= kMaxSenders) {
        connection.closing = std::to_string(kMaxSenders) + " senders are connected already";
        if (!m_saidFull && !connection.announced)
            m_say("refused a sender from " + connection.peer + ": " + connection.closing);
        m_saidFull = true;
        return;
    }
    m_saidFull = false;
    if (!connection.announced)
        m_say(connection.peer + ": sender connected");
    connection.announced = true;
}

void ReceiverLoop::sayQuietCloses(std::int64_t nowMs) {
    if (m_quietCloses == 0 || nowMs - m_quietSaidMs < kQuietReportMs)
        return;
    m_say("closed " + std::to_string(m_quietCloses) +
          " connections that did not authenticate, too many at once to say each");
    m_quietCloses = 0;
    m_quietSaidMs = nowMs;
}

std::string ReceiverLoop::readFrom(Connection& connection, std::int64_t nowMs) {
    std::string error;
    while (true) {
        const long got =
            net::receiveSome(connection.socket.get(), m_chunk.data(), m_chunk.size(), error);
        if (got == 0)
            return "it closed the connection";
        if (got == net::kWouldBlock)
            return {};
        if (got < 0)
            return error;
        m_areas.setSource(connection.peer, nowMs);
        if (!connection.session->receive(std::span(m_chunk.data(), static_cast<std::size_t>(got)),
                                         connection.out))
            return "it sent something that is not this protocol";
    }
}

void ReceiverLoop::takeNews(Connection& connection, std::int64_t nowMs) {
    for (const std::string& note : connection.session->takeNotes())
        m_say(note);
    if (const Mismatch mismatch = connection.session->mismatch();
        mismatch != Mismatch::None && !connection.mismatchSeen) {
        connection.mismatchSeen = true;
        // Bounded: strangers from many addresses only make it forget.
        if (m_mismatchSaid.size() >= 4 * kMaxSenders)
            m_mismatchSaid.clear();
        if (const auto [said, added] = m_mismatchSaid.try_emplace(connection.peer, mismatch);
            added || said->second != mismatch) {
            said->second = mismatch;
            m_say(connection.peer + ": " + mismatchLine(mismatch, m_keyed));
        } else {
            connection.quiet = true;
        }
    }
    if (connection.session->accepted() != connection.accepted) {
        const bool first = !connection.authenticated();
        connection.accepted = connection.session->accepted();
        connection.lastHeardMs = nowMs;
        if (first)
            admit(connection);
        m_areas.touch(connection.session->areaNames(), nowMs);
        m_mismatchSaid.erase(connection.peer);
        connection.quiet = false;
    }
    const auto& counters = connection.session->counters();
    if (counters.total() != connection.reportedDrops && !connection.quiet && connection.announced &&
        nowMs - connection.lastDropReportMs >= kDropReportMs) {
        connection.reportedDrops = counters.total();
        connection.lastDropReportMs = nowMs;
        m_say(connection.peer + ": " + dropLine(counters));
    }
}

std::string ReceiverLoop::housekeeping(Connection& connection, std::int64_t nowMs) {
    if (!connection.closing.empty())
        return connection.closing;
    if (!connection.authenticated() && nowMs - connection.connectedMs >= kGreetingMs)
        return "it did not authenticate within 1 s";
    if (nowMs - connection.lastHeardMs >= kLinkTimeoutMs)
        return "nothing heard for 2 s";
    if (nowMs - connection.lastSentMs >= kKeepAliveMs) {
        connection.session->keepAlive(connection.out);
        connection.lastSentMs = nowMs;
    }
    return {};
}

std::string ReceiverLoop::writeTo(Connection& connection) {
    std::string error;
    return net::flush(connection.socket.get(), connection.out, error) ? std::string() : error;
}

ReceiverLoop::Connections::iterator ReceiverLoop::closeConnection(Connections::iterator it,
                                                                  const std::string& why) {
    it->session->end();
    it->socket.reset();
    if (it->announced) {
        const auto& counters = it->session->counters();
        if (counters.total() != it->reportedDrops && !it->quiet)
            m_say(it->peer + ": " + dropLine(counters));
        m_say(it->peer + ": sender disconnected (" + why + ")");
    } else if (!it->authenticated()) {
        ++m_quietCloses;
    }
    return m_connections.erase(it);
}

void SenderLoop::run(const std::atomic<bool>& stop) {
    m_names.clear();
    for (const AreaSource* area : m_areas)
        m_names.push_back(area->name());
    m_links.clear();
    for (const auto& endpoint : m_receivers) {
        Link link;
        link.endpoint = endpoint;
        link.name = endpointName(endpoint);
        m_links.push_back(std::move(link));
    }
    m_polled.assign(m_areas.size(), std::nullopt);
    m_present.assign(m_areas.size(), false);
    m_chunk.resize(4096);
    std::vector<net::PollItem> polls;

    while (!stop) {
        startConnecting(net::monotonicMs());
        polls.clear();
        for (const auto& link : m_links)
            polls.push_back({link.socket.get(), link.phase == Link::Phase::Connected,
                             link.phase == Link::Phase::Connecting || !link.out.empty()});
        net::pollSockets(polls, m_periodMs);
        const std::int64_t now = net::monotonicMs();
        pollAreas(now);

        for (std::size_t i = 0; i < m_links.size(); ++i) {
            Link& link = m_links[i];
            std::string why;
            if (link.phase == Link::Phase::Connecting) {
                why = finishConnecting(link, polls[i].ready, now);
            } else if (link.phase == Link::Phase::Connected) {
                why = readFrom(link, polls[i].ready, now);
                if (why.empty())
                    why = housekeeping(link, now);
                if (why.empty())
                    why = writeTo(link, now);
            }
            if (!why.empty())
                drop(link, why, now);
        }
    }
    m_links.clear();
}

void SenderLoop::startConnecting(std::int64_t nowMs) {
    for (auto& link : m_links) {
        if (link.phase != Link::Phase::Idle || nowMs < link.nextAttemptMs)
            continue;
        Result<net::OwnedSocket> socket = net::connectStart(link.endpoint);
        if (!socket) {
            drop(link, socket.reason(), nowMs);
            continue;
        }
        link.socket = std::move(socket).value();
        link.phase = Link::Phase::Connecting;
        link.since = nowMs;
    }
}

void SenderLoop::pollAreas(std::int64_t nowMs) {
    for (std::size_t i = 0; i < m_areas.size(); ++i) {
        m_polled[i] = m_areas[i]->poll(nowMs);
        if (m_polled[i].has_value() != m_present[i]) {
            m_present[i] = m_polled[i].has_value();
            m_say(m_names[i] + (m_present[i]
                                    ? ": found, " + std::to_string(m_polled[i]->size()) + " bytes"
                                    : ": gone"));
        }
    }
}

std::string SenderLoop::finishConnecting(Link& link, bool ready, std::int64_t nowMs) {
    if (!ready)
        return nowMs - link.since >= kConnectTimeoutMs ? "cannot connect: no answer"
                                                       : std::string();
    if (const Verdict connected = net::connectFinished(link.socket.get()); !connected)
        return "cannot connect: " + connected.reason();
    link.phase = Link::Phase::Connected;
    link.since = nowMs;
    link.session = std::make_unique<SenderSession>(m_auth, m_names);
    return {};
}

std::string SenderLoop::readFrom(Link& link, bool ready, std::int64_t nowMs) {
    const bool wasReady = link.session->ready();
    // Only when there is something to read: this loop runs every period.
    std::string error;
    while (ready) {
        const long got = net::receiveSome(link.socket.get(), m_chunk.data(), m_chunk.size(), error);
        if (got == 0)
            return "the receiver closed the connection";
        if (got == net::kWouldBlock)
            break;
        if (got < 0)
            return error;
        if (!link.session->receive(std::span(m_chunk.data(), static_cast<std::size_t>(got)), nowMs))
            return link.session->problem();
    }
    if (!wasReady && link.session->ready()) {
        link.lastProblem.clear();
        m_say(link.name + ": connected");
    }
    return {};
}

std::string SenderLoop::housekeeping(Link& link, std::int64_t nowMs) {
    const std::int64_t heard = std::max(link.session->lastHeardMs(), link.since);
    if (nowMs - heard >= kLinkTimeoutMs)
        return link.session->ready() ? "nothing heard for 2 s" : "the receiver did not answer";
    return {};
}

std::string SenderLoop::writeTo(Link& link, std::int64_t nowMs) {
    // Only when all before went out: under congestion the changes pile up into one difference
    // instead of a queue.
    if (link.out.empty())
        link.session->update(m_polled, nowMs, link.out);
    std::string error;
    return net::flush(link.socket.get(), link.out, error) ? std::string() : error;
}

void SenderLoop::problem(Link& link, const std::string& what) {
    if (what != link.lastProblem)
        m_say(link.name + ": " + what);
    link.lastProblem = what;
}

void SenderLoop::drop(Link& link, const std::string& why, std::int64_t nowMs) {
    const bool wasConnected = link.session && link.session->ready();
    if (link.session && !link.session->refusal().empty() && link.socket) {
        // As far as the socket takes it at once: the link closes right after.
        link.out = link.session->refusal();
        std::string ignored;
        net::flush(link.socket.get(), link.out, ignored);
    }
    link.socket.reset();
    link.phase = Link::Phase::Idle;
    link.session.reset();
    link.out.clear();
    link.nextAttemptMs = nowMs + kRetryMs;
    if (wasConnected) {
        m_say(link.name + ": connection lost (" + why + "); trying again every second");
        link.lastProblem = "connection lost";
    } else {
        problem(link, why + "; trying again every second");
    }
}

} // namespace zavrix::mirror

#include "core/mirrorends.h"

#include <list>
#include <map>
#include <memory>
#include <thread>

namespace zavrix::mirror {
namespace {

// One sender and a few receivers is the setting; this bounds what strangers can hold open.
constexpr std::size_t kMaxSenders = 16;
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
        while (m_flag.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
    }
    ~FlagLock() { m_flag.clear(std::memory_order_release); }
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

// Sends what out holds as far as the socket takes it. False with error when the link failed.
bool flush(net::Socket socket, Bytes& out, std::string& error) {
    while (!out.empty()) {
        const long sent = net::sendSome(socket, out.data(), out.size(), error);
        if (sent == net::kWouldBlock)
            return true;
        if (sent < 0)
            return false;
        out.erase(out.begin(), out.begin() + sent);
    }
    return true;
}

} // namespace

std::string endpointName(const Endpoint& endpoint) {
    const bool bracket = endpoint.host.find(':') != std::string::npos;
    return (bracket ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
           std::to_string(endpoint.port);
}

ReceiverLoop::~ReceiverLoop() {
    if (m_listener != net::kNoSocket)
        net::closeSocket(m_listener);
}

bool ReceiverLoop::listen(const Endpoint& endpoint, bool keyed) {
    m_keyed = keyed;
    Endpoint where = endpoint;
    if (where.host.empty() && !keyed)
        where.host = "127.0.0.1";
    m_error.clear();
    m_listener = net::listenOn(where, !keyed, m_listenAddress, m_error);
    if (m_listener == net::kNoSocket && !keyed && !endpoint.host.empty() &&
        m_error.find("loopback") != std::string::npos)
        m_error += "; give a key to accept other machines";
    return m_listener != net::kNoSocket;
}

std::string ReceiverLoop::mirroredFrom() const {
    FlagLock lock(m_statusLock);
    return m_mirroredFrom;
}

void ReceiverLoop::run(const std::atomic<bool>& stop) {
    struct Connection {
        net::Socket socket = net::kNoSocket;
        std::string peer;
        std::unique_ptr<ReceiverSession> session;
        Bytes out;
        std::int64_t lastHeardMs = 0;
        std::int64_t lastSentMs = 0;
        std::uint64_t accepted = 0;
        std::uint64_t reportedDrops = 0;
        std::int64_t lastDropReportMs = 0;
        bool mismatchSeen = false;
        // The mismatch was said for an earlier connection: its drops are no news either.
        bool quiet = false;
    };
    std::list<Connection> connections;
    // Per sender's address, the mismatch said last: a sender with another key comes back every
    // second, and one line says it until it changes or the sender gets through.
    std::map<std::string, Mismatch> mismatchSaid;
    ReceiverRules sessionRules = m_rules;
    if (!m_keyed)
        sessionRules.keyless = nullptr;
    std::vector<net::PollItem> polls;
    std::vector<std::uint8_t> chunk(64 * 1024);
    bool saidFull = false;

    const auto closeConnection = [&](auto it, const std::string& why) {
        it->session->end();
        const auto& counters = it->session->counters();
        if (counters.total() != it->reportedDrops && !it->quiet)
            m_say(it->peer + ": " + dropLine(counters));
        net::closeSocket(it->socket);
        m_say(it->peer + ": sender disconnected (" + why + ")");
        return connections.erase(it);
    };

    while (!stop) {
        polls.clear();
        polls.push_back({m_listener, true, false});
        for (const auto& connection : connections)
            polls.push_back({connection.socket, true, !connection.out.empty()});
        net::pollSockets(polls, kReceiverPollMs);
        const std::int64_t now = net::monotonicMs();

        if (polls[0].ready) {
            std::string peer;
            for (net::Socket socket;
                 (socket = net::acceptOne(m_listener, peer)) != net::kNoSocket;) {
                if (connections.size() >= kMaxSenders) {
                    if (!saidFull)
                        m_say("refused a sender from " + peer + ": " + std::to_string(kMaxSenders) +
                              " are connected already");
                    saidFull = true;
                    net::closeSocket(socket);
                    continue;
                }
                saidFull = false;
                Connection connection;
                connection.socket = socket;
                connection.peer = peer;
                connection.session =
                    std::make_unique<ReceiverSession>(m_auth, m_areas, m_nonce(), sessionRules);
                connection.session->start(connection.out);
                connection.lastHeardMs = connection.lastSentMs = now;
                m_say(peer + ": sender connected");
                connections.push_back(std::move(connection));
            }
        }

        std::size_t index = 0;
        for (auto it = connections.begin(); it != connections.end();) {
            auto& connection = *it;
            // Accepted during this round: not polled yet, maybe something waiting all the same.
            const bool ready = ++index >= polls.size() || polls[index].ready;
            std::string closeWhy;
            std::string error;
            while (ready && closeWhy.empty()) {
                const long got =
                    net::receiveSome(connection.socket, chunk.data(), chunk.size(), error);
                if (got == 0) {
                    closeWhy = "it closed the connection";
                } else if (got == net::kWouldBlock) {
                    break;
                } else if (got < 0) {
                    closeWhy = error;
                } else {
                    m_areas.setSource(connection.peer, now);
                    if (!connection.session->receive(
                            std::span(chunk.data(), static_cast<std::size_t>(got)), connection.out))
                        closeWhy = "it sent something that is not this protocol";
                }
            }
            for (const std::string& note : connection.session->takeNotes())
                m_say(note);
            if (const Mismatch mismatch = connection.session->mismatch();
                mismatch != Mismatch::None && !connection.mismatchSeen) {
                connection.mismatchSeen = true;
                // Bounded: strangers from many addresses only make it forget.
                if (mismatchSaid.size() >= 4 * kMaxSenders)
                    mismatchSaid.clear();
                if (const auto [said, added] = mismatchSaid.try_emplace(connection.peer, mismatch);
                    added || said->second != mismatch) {
                    said->second = mismatch;
                    m_say(connection.peer + ": " + mismatchLine(mismatch, m_keyed));
                } else {
                    connection.quiet = true;
                }
            }
            if (connection.session->accepted() != connection.accepted) {
                connection.accepted = connection.session->accepted();
                connection.lastHeardMs = now;
                m_areas.touch(connection.session->areaNames(), now);
                mismatchSaid.erase(connection.peer);
                connection.quiet = false;
            }
            const auto& counters = connection.session->counters();
            if (counters.total() != connection.reportedDrops && !connection.quiet &&
                now - connection.lastDropReportMs >= kDropReportMs) {
                connection.reportedDrops = counters.total();
                connection.lastDropReportMs = now;
                m_say(connection.peer + ": " + dropLine(counters));
            }
            if (closeWhy.empty() && now - connection.lastHeardMs >= kLinkTimeoutMs)
                closeWhy = "nothing heard for 2 s";
            if (closeWhy.empty() && now - connection.lastSentMs >= kKeepAliveMs) {
                connection.session->keepAlive(connection.out);
                connection.lastSentMs = now;
            }
            if (closeWhy.empty() && !flush(connection.socket, connection.out, error))
                closeWhy = error;
            it = closeWhy.empty() ? std::next(it) : closeConnection(it, closeWhy);
        }

        m_areas.expire(now);
        const std::string from = m_areas.mirroredFrom();
        FlagLock lock(m_statusLock);
        m_mirroredFrom = from;
    }

    for (auto it = connections.begin(); it != connections.end();)
        it = closeConnection(it, "the receiver stops");
    m_areas.clear();
    FlagLock lock(m_statusLock);
    m_mirroredFrom.clear();
}

void SenderLoop::run(const std::atomic<bool>& stop) {
    struct Link {
        enum class Phase { Idle, Connecting, Connected };
        Endpoint endpoint;
        std::string name;
        Phase phase = Phase::Idle;
        net::Socket socket = net::kNoSocket;
        std::int64_t since = 0;
        std::int64_t nextAttemptMs = 0;
        std::unique_ptr<SenderSession> session;
        Bytes out;
        std::string lastProblem; // said once until the state changes
    };
    std::vector<std::string> names;
    for (const AreaSource* area : m_areas)
        names.push_back(area->name());
    std::vector<Link> links;
    for (const auto& endpoint : m_receivers) {
        Link link;
        link.endpoint = endpoint;
        link.name = endpointName(endpoint);
        links.push_back(std::move(link));
    }
    std::vector<std::optional<std::span<const std::uint8_t>>> areas(m_areas.size());
    std::vector<bool> present(m_areas.size(), false);
    std::vector<net::PollItem> polls;
    std::vector<std::uint8_t> chunk(4096);

    const auto problem = [&](Link& link, const std::string& what) {
        if (what != link.lastProblem)
            m_say(link.name + ": " + what);
        link.lastProblem = what;
    };
    const auto drop = [&](Link& link, const std::string& why, std::int64_t now) {
        const bool wasConnected = link.session && link.session->ready();
        if (link.socket != net::kNoSocket)
            net::closeSocket(link.socket);
        link.socket = net::kNoSocket;
        link.phase = Link::Phase::Idle;
        link.session.reset();
        link.out.clear();
        link.nextAttemptMs = now + kRetryMs;
        if (wasConnected) {
            m_say(link.name + ": connection lost (" + why + "); trying again every second");
            link.lastProblem = "connection lost";
        } else {
            problem(link, why + "; trying again every second");
        }
    };

    while (!stop) {
        std::int64_t now = net::monotonicMs();
        for (auto& link : links) {
            if (link.phase != Link::Phase::Idle || now < link.nextAttemptMs)
                continue;
            std::string error;
            link.socket = net::connectStart(link.endpoint, error);
            if (link.socket == net::kNoSocket) {
                drop(link, error, now);
                continue;
            }
            link.phase = Link::Phase::Connecting;
            link.since = now;
        }

        polls.clear();
        for (const auto& link : links)
            polls.push_back({link.socket, link.phase == Link::Phase::Connected,
                             link.phase == Link::Phase::Connecting || !link.out.empty()});
        net::pollSockets(polls, m_periodMs);
        now = net::monotonicMs();

        for (std::size_t i = 0; i < m_areas.size(); ++i) {
            areas[i] = m_areas[i]->poll(now);
            if (areas[i].has_value() != present[i]) {
                present[i] = areas[i].has_value();
                m_say(names[i] + (present[i]
                                      ? ": found, " + std::to_string(areas[i]->size()) + " bytes"
                                      : ": gone"));
            }
        }

        for (std::size_t i = 0; i < links.size(); ++i) {
            Link& link = links[i];
            std::string error;
            if (link.phase == Link::Phase::Connecting) {
                if (polls[i].ready) {
                    if (!net::connectFinished(link.socket, error)) {
                        drop(link, "cannot connect: " + error, now);
                        continue;
                    }
                    link.phase = Link::Phase::Connected;
                    link.since = now;
                    link.session = std::make_unique<SenderSession>(m_auth, names);
                } else if (now - link.since >= kConnectTimeoutMs) {
                    drop(link, "cannot connect: no answer", now);
                }
                continue;
            }
            if (link.phase != Link::Phase::Connected)
                continue;
            std::string closeWhy;
            const bool wasReady = link.session->ready();
            // Only when there is something to read: this loop runs every period.
            while (polls[i].ready && closeWhy.empty()) {
                const long got = net::receiveSome(link.socket, chunk.data(), chunk.size(), error);
                if (got == 0)
                    closeWhy = "the receiver closed the connection";
                else if (got == net::kWouldBlock)
                    break;
                else if (got < 0)
                    closeWhy = error;
                else if (!link.session->receive(
                             std::span(chunk.data(), static_cast<std::size_t>(got)), now))
                    closeWhy = link.session->problem();
            }
            if (!closeWhy.empty() && !link.session->refusal().empty()) {
                // As far as the socket takes it at once: the link closes right after.
                link.out = link.session->refusal();
                std::string ignored;
                flush(link.socket, link.out, ignored);
            }
            if (closeWhy.empty() && !wasReady && link.session->ready()) {
                link.lastProblem.clear();
                m_say(link.name + ": connected");
            }
            const std::int64_t heard = std::max(link.session->lastHeardMs(), link.since);
            if (closeWhy.empty() && now - heard >= kLinkTimeoutMs)
                closeWhy =
                    link.session->ready() ? "nothing heard for 2 s" : "the receiver did not answer";
            // Only when all before went out: under congestion the changes pile up into one
            // difference instead of a queue.
            if (closeWhy.empty() && link.out.empty())
                link.session->update(areas, now, link.out);
            if (closeWhy.empty() && !flush(link.socket, link.out, error))
                closeWhy = error;
            if (!closeWhy.empty())
                drop(link, closeWhy, now);
        }
    }
    for (auto& link : links)
        if (link.socket != net::kNoSocket)
            net::closeSocket(link.socket);
}

} // namespace zavrix::mirror

/*
 * Accepts sender connections over TCP and runs a protocol session for each, with one OpenSSL
 * authenticator and one set of shared-memory areas shared by all of them. listen() must succeed
 * before run(), which serves from a single thread until its stop descriptor stirs. Each turn
 * polls, accepts, then reads, checks and writes every connection, and finally expires areas and
 * refreshes the status text. That text is what mirroredFrom() hands out under a mutex; the rest of
 * the state belongs to the serving thread.
 */
#include "mirrorreceiver.h"

#include "mirrorsession.h"
#include "netutil.h"
#include "opensslauthenticator.h"
#include "shmareas.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace zavrix::mirror {
namespace {

// One sender and a few receivers is the setting; this bounds what strangers can hold open.
constexpr std::size_t kMaxSenders = 16;
// Upper bound on one wait, so timeouts, keep-alives and area expiry are still checked when no
// socket stirs.
constexpr int kPollMs = 100;
// How often a changed drop count is said, per connection (ms).
constexpr std::int64_t kDropReportMs = 1000;

bool isLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6))
            return in6.s6_addr[12] == 127;
        return IN6_IS_ADDR_LOOPBACK(&in6);
    }
    return false;
}

std::string dropLine(const DropCounters& counters) {
    return "dropped " + std::to_string(counters.total()) + " messages (forged " +
           std::to_string(counters.forged) + ", replayed " + std::to_string(counters.replayed) +
           ", malformed " + std::to_string(counters.malformed) + ")";
}

} // namespace

// Everything one run() works with. The sessions are given auth and areas, so those two are
// declared before connections and are destroyed after them.
struct MirrorReceiver::State {
    State(const Key& key, const std::string& folder, Say say)
        : auth(key)
        , areas(folder, std::move(say)) {}
    struct Connection {
        int fd = -1;
        std::string peer;
        std::unique_ptr<ReceiverSession> session;
        // Bytes still to be sent; what the socket does not take stays here for a later turn.
        Bytes out;
        // Moves only when the session accepts a message, not when bytes merely arrive.
        std::int64_t lastHeardMs = 0;
        std::int64_t lastSentMs = 0;
        // The session's accepted count as last seen; a difference means something new was
        // accepted.
        std::uint64_t accepted = 0;
        // The drop total already logged, so an unchanged total is not said again.
        std::uint64_t reportedDrops = 0;
        std::int64_t lastDropReportMs = 0;
    };
    OpenSslAuthenticator auth;
    ShmAreas areas;
    std::list<Connection> connections;
    // Keeps a run of refusals to one log line; the next admitted sender resets it.
    bool saidFull = false;
};

MirrorReceiver::MirrorReceiver(ReceiverConfig config, Say say)
    : m_config(std::move(config))
    , m_say(std::move(say)) {}

MirrorReceiver::~MirrorReceiver() {
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

// With no host given, a key opens every address and no key means 127.0.0.1. On failure m_error is
// set and m_listenFd stays untouched.
bool MirrorReceiver::listen() {
    const bool keyed = m_config.key.has_value();
    std::string host = m_config.listen.host;
    if (host.empty())
        host = keyed ? "::" : "127.0.0.1";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(m_config.listen.port);
    int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (status != 0 && m_config.listen.host.empty() && keyed) {
        host = "0.0.0.0"; // no IPv6 on this machine
        status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    }
    if (status != 0) {
        m_error = "cannot find the address " + host + ": " + ::gai_strerror(status);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    // Only the first result is checked, and it is also the one bound below, so a host name that
    // resolves elsewhere cannot get past the rule.
    if (!keyed && !isLoopback(found->ai_addr)) {
        m_error = "without a key the receiver listens on loopback only (127.0.0.1 or ::1), not " +
                  host + "; give a key to accept other machines";
        return false;
    }
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_error = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Applies only to the default "::"; an IPv6 host given explicitly keeps the system's setting.
    if (found->ai_family == AF_INET6 && m_config.listen.host.empty()) {
        int zero = 0; // IPv4 senders too
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 8) != 0 ||
        !makeNonBlocking(fd)) {
        // The text is built before close(), which could overwrite errno.
        m_error = "cannot listen on " + endpointText(found->ai_addr) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Asks the socket for its real address: with port 0 the kernel picks the port, and only this
    // call reveals it.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    m_listenAddress = endpointText(reinterpret_cast<sockaddr*>(&bound));
    m_listenFd = fd;
    return true;
}

std::string MirrorReceiver::mirroredFrom() const {
    std::lock_guard lock(m_statusMutex);
    return m_mirroredFrom;
}

void MirrorReceiver::run(int stopFd) {
    m_state = std::make_unique<State>(m_config.key.value_or(kNoKey), m_config.folder, m_say);
    State& state = *m_state;
    std::vector<pollfd> polls;
    std::vector<std::uint8_t> chunk(64 * 1024);

    // Ends the session, logs drops the once-a-second report has not covered yet, and closes the
    // socket. Returns the iterator after the erased entry, so the caller must not advance it
    // again.
    const auto closeConnection = [&](auto it, const std::string& why) {
        it->session->end();
        const auto& counters = it->session->counters();
        if (counters.total() != it->reportedDrops)
            m_say(it->peer + ": " + dropLine(counters));
        ::close(it->fd);
        m_say(it->peer + ": sender disconnected (" + why + ")");
        return state.connections.erase(it);
    };

    while (true) {
        // Rebuilt each turn because connections come and go. Entry 0 is the stop descriptor and
        // entry 1 the listener; the code below relies on that order.
        polls.clear();
        polls.push_back({stopFd, POLLIN, 0});
        polls.push_back({m_listenFd, POLLIN, 0});
        // POLLOUT is asked for only while output waits. An idle socket is nearly always writable
        // and would make poll() return at once, turning the loop into a busy one.
        for (const auto& connection : state.connections)
            polls.push_back({connection.fd,
                             static_cast<short>(POLLIN | (connection.out.empty() ? 0 : POLLOUT)),
                             0});
        if (::poll(polls.data(), polls.size(), kPollMs) < 0 && errno != EINTR)
            break;
        // One time for the whole turn, so all its timeouts are measured against the same moment.
        const std::int64_t now = monotonicMs();
        if (polls[0].revents)
            break;

        if (polls[1].revents & POLLIN) {
            // Takes every waiting connection. The listener is non-blocking, so accept4() fails
            // once the queue is empty instead of hanging the loop.
            while (true) {
                sockaddr_storage peer{};
                socklen_t length = sizeof peer;
                const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                // With 16 connected, the 17th is accepted and closed at once; left in the queue it
                // would keep waking poll().
                if (state.connections.size() >= kMaxSenders) {
                    if (!state.saidFull)
                        m_say("refused a sender from " +
                              addressText(reinterpret_cast<sockaddr*>(&peer)) + ": " +
                              std::to_string(kMaxSenders) + " are connected already");
                    state.saidFull = true;
                    ::close(fd);
                    continue;
                }
                state.saidFull = false;
                sendAtOnce(fd);
                State::Connection connection;
                connection.fd = fd;
                connection.peer = addressText(reinterpret_cast<sockaddr*>(&peer));
                connection.session =
                    std::make_unique<ReceiverSession>(state.auth, state.areas, randomNonce());
                // Whatever start() puts in out is sent later in this same turn, since the loop
                // below visits the new entry too.
                connection.session->start(connection.out);
                connection.lastHeardMs = connection.lastSentMs = now;
                m_say(connection.peer + ": sender connected");
                state.connections.push_back(std::move(connection));
            }
        }

        // Visits every connection without looking at its poll result: the sockets are
        // non-blocking, so a read with nothing waiting simply ends. closeWhy stays empty while the
        // connection is to be kept, and the first reason found is the one logged.
        for (auto it = state.connections.begin(); it != state.connections.end();) {
            auto& connection = *it;
            std::string closeWhy;
            while (closeWhy.empty()) {
                const ssize_t got = ::read(connection.fd, chunk.data(), chunk.size());
                if (got == 0) {
                    closeWhy = "it closed the connection";
                } else if (got < 0) {
                    if (errno != EAGAIN && errno != EINTR)
                        closeWhy = std::strerror(errno);
                    break;
                } else {
                    // The areas object is shared by all connections, so it is told whose data
                    // follows before each receive().
                    state.areas.setSource(connection.peer, now);
                    if (!connection.session->receive(
                            std::span(chunk.data(), static_cast<std::size_t>(got)), connection.out))
                        closeWhy = "it sent something that is not this protocol";
                }
            }
            // Only accepted messages prove the sender alive and keep its areas fresh. A peer
            // sending nothing but rejected messages still runs into the timeout below.
            if (connection.session->accepted() != connection.accepted) {
                connection.accepted = connection.session->accepted();
                connection.lastHeardMs = now;
                state.areas.touch(connection.session->areaNames(), now);
            }
            // A total that changes 400 ms after the last report waits another 600 ms, and drops in
            // between are merged into one line.
            const auto& counters = connection.session->counters();
            if (counters.total() != connection.reportedDrops &&
                now - connection.lastDropReportMs >= kDropReportMs) {
                connection.reportedDrops = counters.total();
                connection.lastDropReportMs = now;
                m_say(connection.peer + ": " + dropLine(counters));
            }
            if (closeWhy.empty() && now - connection.lastHeardMs >= kLinkTimeoutMs)
                closeWhy = "nothing heard for 2 s";
            if (closeWhy.empty() && now - connection.lastSentMs >= kKeepAliveMs)
                connection.session->keepAlive(connection.out);
            // Sends until out is empty or the socket is full. If 300 bytes wait and 120 are taken,
            // 180 remain and the next poll() asks for POLLOUT. MSG_NOSIGNAL turns a vanished peer
            // into an error here instead of a SIGPIPE that would end the process.
            while (closeWhy.empty() && !connection.out.empty()) {
                const ssize_t sent = ::send(connection.fd, connection.out.data(),
                                            connection.out.size(), MSG_NOSIGNAL);
                if (sent < 0) {
                    if (errno != EAGAIN && errno != EINTR)
                        closeWhy = std::strerror(errno);
                    break;
                }
                connection.out.erase(connection.out.begin(), connection.out.begin() + sent);
                // Set only after a real send, so keep-alives are timed from the last bytes that
                // left.
                connection.lastSentMs = now;
            }
            if (!closeWhy.empty())
                it = closeConnection(it, closeWhy);
            else
                ++it;
        }

        // Comes after the connections have touched their areas, so data accepted this turn counts.
        state.areas.expire(now);
        const std::string from = state.areas.mirroredFrom();
        std::lock_guard lock(m_statusMutex);
        m_mirroredFrom = from;
    }

    // Sessions end while the areas still exist; the areas are cleared afterwards, and the status
    // text last.
    for (auto it = state.connections.begin(); it != state.connections.end();)
        it = closeConnection(it, "the receiver stops");
    state.areas.clear();
    std::lock_guard lock(m_statusMutex);
    m_mirroredFrom.clear();
}

} // namespace zavrix::mirror

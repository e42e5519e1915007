#include "mirrorsender.h"

#include "mirrorsession.h"
#include "netutil.h"
#include "opensslauthenticator.h"
#include "shmareasource.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

namespace zavrix::mirror {
namespace {

// A receiver that cannot be reached is tried again this often (ms).
constexpr std::int64_t kRetryMs = 1000;
// A connect that takes longer is given up (ms); the link may be cut.
constexpr std::int64_t kConnectTimeoutMs = 3000;

std::string endpointName(const Endpoint& endpoint) {
    const bool bracket = endpoint.host.find(':') != std::string::npos;
    return (bracket ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
           std::to_string(endpoint.port);
}

} // namespace

namespace {

struct Link {
    enum class Phase { Idle, Connecting, Connected };
    Endpoint endpoint;
    std::string name;
    Phase phase = Phase::Idle;
    int fd = -1;
    std::int64_t since = 0;
    std::int64_t nextAttemptMs = 0;
    std::unique_ptr<SenderSession> session;
    Bytes out;
    std::string lastProblem; // said once until the state changes
};

} // namespace

MirrorSender::MirrorSender(SenderConfig config, Say say)
    : m_config(std::move(config))
    , m_say(std::move(say)) {}

MirrorSender::~MirrorSender() = default;

void MirrorSender::run(int stopFd) {
    const OpenSslAuthenticator auth(m_config.key.value_or(kNoKey));
    std::vector<std::string> names;
    std::vector<std::unique_ptr<ShmAreaSource>> sources;
    for (const auto& area : m_config.areas) {
        names.push_back(area.name);
        sources.push_back(
            std::make_unique<ShmAreaSource>(m_config.folder, area.name, area.maxSize));
    }
    std::vector<Link> links;
    for (const auto& endpoint : m_config.receivers) {
        Link link;
        link.endpoint = endpoint;
        link.name = endpointName(endpoint);
        links.push_back(std::move(link));
    }
    std::vector<std::optional<std::span<const std::uint8_t>>> areas(sources.size());
    std::vector<bool> present(sources.size(), false);
    std::vector<pollfd> polls;
    std::vector<std::uint8_t> chunk(4096);

    const auto problem = [&](Link& link, const std::string& what) {
        if (what != link.lastProblem)
            m_say(link.name + ": " + what);
        link.lastProblem = what;
    };
    const auto drop = [&](Link& link, const std::string& why, std::int64_t now) {
        const bool wasConnected = link.session && link.session->ready();
        if (link.fd >= 0)
            ::close(link.fd);
        link.fd = -1;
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
    const auto connectLink = [&](Link& link, std::int64_t now) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const int status = ::getaddrinfo(
            link.endpoint.host.c_str(), std::to_string(link.endpoint.port).c_str(), &hints, &found);
        if (status != 0) {
            drop(link, std::string("cannot find the host: ") + ::gai_strerror(status), now);
            return;
        }
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
        const int fd =
            ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            drop(link, std::string("cannot make a socket: ") + std::strerror(errno), now);
            return;
        }
        sendAtOnce(fd);
        link.fd = fd;
        link.since = now;
        if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
            drop(link, std::string("cannot connect: ") + std::strerror(errno), now);
            return;
        }
        link.phase = Link::Phase::Connecting;
    };

    while (true) {
        std::int64_t now = monotonicMs();
        for (auto& link : links)
            if (link.phase == Link::Phase::Idle && now >= link.nextAttemptMs)
                connectLink(link, now);

        polls.clear();
        polls.push_back({stopFd, POLLIN, 0});
        for (const auto& link : links) {
            short events = 0;
            if (link.phase == Link::Phase::Connecting)
                events = POLLOUT;
            else if (link.phase == Link::Phase::Connected)
                events = static_cast<short>(POLLIN | (link.out.empty() ? 0 : POLLOUT));
            polls.push_back({link.phase == Link::Phase::Idle ? -1 : link.fd, events, 0});
        }
        if (::poll(polls.data(), polls.size(), m_config.periodMs) < 0 && errno != EINTR)
            break;
        if (polls[0].revents)
            break;
        now = monotonicMs();

        for (std::size_t i = 0; i < sources.size(); ++i) {
            bool changed = false;
            areas[i] = sources[i]->poll(now, changed);
            if (areas[i].has_value() != present[i]) {
                present[i] = areas[i].has_value();
                m_say(names[i] + (present[i]
                                      ? ": found, " + std::to_string(areas[i]->size()) + " bytes"
                                      : ": gone"));
            }
        }

        for (std::size_t i = 0; i < links.size(); ++i) {
            Link& link = links[i];
            const short revents = polls[i + 1].revents;
            if (link.phase == Link::Phase::Connecting) {
                if (revents) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    ::getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error != 0) {
                        drop(link, std::string("cannot connect: ") + std::strerror(error), now);
                        continue;
                    }
                    link.phase = Link::Phase::Connected;
                    link.since = now;
                    link.session = std::make_unique<SenderSession>(auth, names);
                } else if (now - link.since >= kConnectTimeoutMs) {
                    drop(link, "cannot connect: no answer", now);
                }
                continue;
            }
            if (link.phase != Link::Phase::Connected)
                continue;
            std::string closeWhy;
            const bool wasReady = link.session->ready();
            while (closeWhy.empty()) {
                const ssize_t got = ::read(link.fd, chunk.data(), chunk.size());
                if (got == 0) {
                    closeWhy = "the receiver closed the connection";
                } else if (got < 0) {
                    if (errno != EAGAIN && errno != EINTR)
                        closeWhy = std::strerror(errno);
                    break;
                } else if (!link.session->receive(
                               std::span(chunk.data(), static_cast<std::size_t>(got)), now)) {
                    closeWhy = link.session->problem();
                }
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
            while (closeWhy.empty() && !link.out.empty()) {
                const ssize_t sent =
                    ::send(link.fd, link.out.data(), link.out.size(), MSG_NOSIGNAL);
                if (sent < 0) {
                    if (errno != EAGAIN && errno != EINTR)
                        closeWhy = std::strerror(errno);
                    break;
                }
                link.out.erase(link.out.begin(), link.out.begin() + sent);
            }
            if (!closeWhy.empty())
                drop(link, closeWhy, now);
        }
    }
    for (auto& link : links)
        if (link.fd >= 0)
            ::close(link.fd);
}

} // namespace zavrix::mirror

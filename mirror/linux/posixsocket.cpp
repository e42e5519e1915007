// The mirror's sockets on Linux.

#include "core/mirrorsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/socketaddresstext.h"

namespace zavrix::mirror::net {
namespace {

// Connections the system completes before the receiver takes them. A full queue drops a
// genuine sender's handshake for a second or more while strangers crowd in, so it is long;
// the receiver's own places bound what is held.
constexpr int kListenBacklog = 128;

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// Looks up host and port and returns a list that frees itself. On failure the list is null and
// error holds the reason; callers use only the first entry.
AddressList resolve(const std::string& host, std::uint16_t port, bool passive, std::string& error) {
    addrinfo hints{};
    // Without a socket type the lookup may return the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name is looked up. With passive set, an empty
    // host means the wildcard address.
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                     std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        error = "cannot find " + (host.empty() ? std::string("the address") : host) + ": " +
                ::gai_strerror(status);
        return AddressList(nullptr, &::freeaddrinfo);
    }
    return AddressList(found, &::freeaddrinfo);
}

} // namespace

void OwnedSocket::close(Socket socket) noexcept {
    ::close(static_cast<int>(socket));
}

// Linux sockets need no set-up before use, so this has nothing to do and cannot fail.
Verdict startup() {
    return kAccepted;
}

// Counts from an arbitrary start and ignores changes to the wall clock, so only differences
// between two readings mean anything.
std::int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Listens on host (which is "::" for every address, IPv4 too, or "0.0.0.0").
Result<Listener> listenAt(const Endpoint& endpoint, const std::string& host, bool loopbackOnly) {
    using Listening = Result<Listener>;
    std::string error;
    AddressList list = resolve(host, endpoint.port, true, error);
    if (!list)
        return Listening::failure(error);
    const addrinfo* found = list.get();
    // Judges the resolved address, not the text, so a name such as localhost passes if it leads to
    // loopback. It comes before the socket is made, so a refused address is never bound.
    if (loopbackOnly && !isLoopback(found->ai_addr))
        return Listening::failure(
            "without a key the receiver listens on loopback only (127.0.0.1 or ::1), not " + host);
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Listening::failure(std::string("cannot make a socket: ") + std::strerror(errno));
    Listener listener;
    // From here the listener owns the descriptor, and the failure returns below need no close of
    // their own.
    listener.socket.reset(fd);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Only an empty configured host asks for every address; clearing the flag lets the one IPv6
    // socket take IPv4 connections too. An address the user wrote keeps the system's setting.
    if (found->ai_family == AF_INET6 && endpoint.host.empty()) {
        int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0 ||
        flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return Listening::failure("cannot listen on " + endpointText(found->ai_addr) + ": " +
                                  std::strerror(errno));
    // Ask the system what was really bound: with port 0, for example, this gives the port it
    // picked.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    listener.address = endpointText(reinterpret_cast<sockaddr*>(&bound));
    return listener;
}

// Takes one waiting connection. An empty socket means none was waiting or accept failed, and peer
// is then left unchanged.
OwnedSocket acceptOne(Socket listener, std::string& peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
    // asked for here.
    const int fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address),
                             &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return OwnedSocket();
    int one = 1;
    // Changes go out at once rather than waiting to fill a segment.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    peer = addressText(reinterpret_cast<sockaddr*>(&address));
    return OwnedSocket(fd);
}

// Starts a connection and returns without waiting for the handshake; once the socket polls ready,
// connectFinished() tells how it ended.
Result<OwnedSocket> connectStart(const Endpoint& endpoint) {
    using Connecting = Result<OwnedSocket>;
    std::string error;
    const AddressList list = resolve(endpoint.host, endpoint.port, false, error);
    if (!list)
        return Connecting::failure(error);
    const addrinfo* found = list.get();
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Connecting::failure(std::string("cannot make a socket: ") + std::strerror(errno));
    OwnedSocket socket(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // EINPROGRESS is the normal answer of a non-blocking connect, not a failure.
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS)
        return Connecting::failure(std::string("cannot connect: ") + std::strerror(errno));
    return socket;
}

// Call it only after the socket has polled ready: while the handshake is still under way the
// pending error is 0 and would read as success. Reading the error also clears it.
Verdict connectFinished(Socket socket) {
    int status = 0;
    socklen_t length = sizeof status;
    if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &status, &length) != 0)
        status = errno;
    if (status != 0)
        return Verdict::failure(std::strerror(status));
    return kAccepted;
}

// Returns the bytes read, 0 when the peer has closed its side, kWouldBlock when the caller should
// try again later, or kFailed, the only case that sets error.
long receiveSome(Socket socket, std::uint8_t* data, std::size_t size, std::string& error) {
    const ssize_t got = ::recv(static_cast<int>(socket), data, size, 0);
    if (got >= 0)
        return static_cast<long>(got);
    // An interrupted call moved no data, so it is treated like an empty socket and left to the
    // next round.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return kWouldBlock;
    error = std::strerror(errno);
    return kFailed;
}

// May take fewer bytes than offered: if 1000 are given and 600 returned, the caller still has to
// send the last 400.
long sendSome(Socket socket, const std::uint8_t* data, std::size_t size, std::string& error) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process; now it returns an error.
    const ssize_t sent = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<long>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return kWouldBlock;
    error = std::strerror(errno);
    return kFailed;
}

void pollSockets(std::vector<PollItem>& items, int timeoutMs) {
    // Kept between calls: the sender polls every 2 ms.
    thread_local std::vector<pollfd> polls;
    polls.clear();
    // An item without a socket gets descriptor -1, which poll() skips, instead of being left out,
    // so that both lists keep the same indexes.
    for (const auto& item : items)
        polls.push_back(
            {item.socket == kNoSocket ? -1 : static_cast<int>(item.socket),
             static_cast<short>((item.wantRead ? POLLIN : 0) | (item.wantWrite ? POLLOUT : 0)), 0});
    ::poll(polls.data(), polls.size(), timeoutMs);
    // Errors and hang-ups count as ready even when not asked for, so the next call on the socket
    // can report them. On a timeout or a failed poll the zeroed revents leave items not ready.
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i].ready = polls[i].revents != 0;
}

} // namespace zavrix::mirror::net

#pragma once

// The few socket calls both ends make, behind one small interface: POSIX sockets on Linux
// (mirror/linux/posixsocket.cpp), Winsock on Windows (bridge/src/winsocket.cpp). All sockets
// are non-blocking TCP.

#include "core/mirrorprotocol.h"

#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zavrix::mirror::net {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Owns one socket and closes it when it goes, so that no early return leaks one: the only
// place a socket is closed. Move-only: a socket has exactly one owner.
class OwnedSocket {
public:
    OwnedSocket() = default;
    explicit OwnedSocket(Socket socket) noexcept
        : m_socket(socket) {}
    OwnedSocket(OwnedSocket&& other) noexcept
        : m_socket(std::exchange(other.m_socket, kNoSocket)) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_socket, kNoSocket));
        return *this;
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    ~OwnedSocket() { reset(); }

    Socket get() const noexcept { return m_socket; }
    explicit operator bool() const noexcept { return m_socket != kNoSocket; }

    // Closes the socket held (if any) and takes socket instead.
    void reset(Socket socket = kNoSocket) noexcept {
        const Socket old = std::exchange(m_socket, socket);
        if (old != kNoSocket)
            close(old);
    }

private:
    // The platform's close.
    static void close(Socket socket) noexcept;

    Socket m_socket = kNoSocket;
};

// Once per process before any other call; false with error when the system refuses.
Verdict startup();
std::int64_t monotonicMs();

struct Listener {
    OwnedSocket socket;
    std::string address; // where it listens, "127.0.0.1:41001"
};

// Listens on host's address at endpoint's port. loopbackOnly refuses any other address.
Result<Listener> listenAt(const Endpoint& endpoint, const std::string& host, bool loopbackOnly);

// Listens on endpoint (host empty: every address).
inline Result<Listener> listenOn(const Endpoint& endpoint, bool loopbackOnly) {
    if (!endpoint.host.empty())
        return listenAt(endpoint, endpoint.host, loopbackOnly);
    // Every address: IPv6 and IPv4 on one socket, or IPv4 alone where there is no IPv6.
    Result<Listener> dualStack = listenAt(endpoint, "::", loopbackOnly);
    return dualStack ? std::move(dualStack) : listenAt(endpoint, "0.0.0.0", loopbackOnly);
}
// A waiting connection, or none. peer: the sender's address, "192.0.2.7".
OwnedSocket acceptOne(Socket listener, std::string& peer);
// Starts connecting; the reason when it cannot even start.
Result<OwnedSocket> connectStart(const Endpoint& endpoint);
// Once the socket polled writable: whether the connection was made.
Verdict connectFinished(Socket socket);

// Bytes moved; 0 when the peer closed (receive only); kWouldBlock; kFailed with error.
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;
long receiveSome(Socket socket, std::uint8_t* data, std::size_t size, std::string& error);
long sendSome(Socket socket, const std::uint8_t* data, std::size_t size, std::string& error);
// Sends what out holds as far as the socket takes it, and drops what went. False with error when
// the link failed.
inline bool flush(Socket socket, Bytes& out, std::string& error) {
    while (!out.empty()) {
        const long sent = sendSome(socket, out.data(), out.size(), error);
        if (sent == kWouldBlock)
            return true;
        if (sent < 0)
            return false;
        out.erase(out.begin(), out.begin() + sent);
    }
    return true;
}

struct PollItem {
    Socket socket = kNoSocket;
    bool wantRead = false;
    bool wantWrite = false;
    bool ready = false; // readable, writable, closed or failed: worth a look
};
// Waits until an item is ready or timeoutMs passed.
void pollSockets(std::vector<PollItem>& items, int timeoutMs);

} // namespace zavrix::mirror::net

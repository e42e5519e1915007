#pragma once

// The few socket calls both ends make, behind one small interface: POSIX sockets on Linux
// (mirror/linux/posixsocket.cpp), Winsock on Windows (bridge/src/winsocket.cpp). All sockets
// are non-blocking TCP.

#include "core/mirrorprotocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zavrix::mirror::net {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Once per process before any other call; false with error when the system refuses.
bool startup(std::string& error);
std::int64_t monotonicMs();

// Listens on host's address at endpoint's port. loopbackOnly refuses any other address.
// address: where it listens, "127.0.0.1:41001".
Socket listenAt(const Endpoint& endpoint, const std::string& host, bool loopbackOnly,
                std::string& address, std::string& error);

// Listens on endpoint (host empty: every address).
inline Socket listenOn(const Endpoint& endpoint, bool loopbackOnly, std::string& address,
                       std::string& error) {
    if (!endpoint.host.empty())
        return listenAt(endpoint, endpoint.host, loopbackOnly, address, error);
    // Every address: IPv6 and IPv4 on one socket, or IPv4 alone where there is no IPv6.
    const Socket dualStack = listenAt(endpoint, "::", loopbackOnly, address, error);
    return dualStack != kNoSocket ? dualStack
                                  : listenAt(endpoint, "0.0.0.0", loopbackOnly, address, error);
}
// A waiting connection, or kNoSocket. peer: the sender's address, "192.0.2.7".
Socket acceptOne(Socket listener, std::string& peer);
// Starts connecting; kNoSocket with error when it cannot even start.
Socket connectStart(const Endpoint& endpoint, std::string& error);
// Once the socket polled writable: whether the connection was made.
bool connectFinished(Socket socket, std::string& error);
void closeSocket(Socket socket);

// Bytes moved; 0 when the peer closed (receive only); kWouldBlock; kFailed with error.
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;
long receiveSome(Socket socket, std::uint8_t* data, std::size_t size, std::string& error);
long sendSome(Socket socket, const std::uint8_t* data, std::size_t size, std::string& error);

struct PollItem {
    Socket socket = kNoSocket;
    bool wantRead = false;
    bool wantWrite = false;
    bool ready = false; // readable, writable, closed or failed: worth a look
};
// Waits until an item is ready or timeoutMs passed.
void pollSockets(std::vector<PollItem>& items, int timeoutMs);

} // namespace zavrix::mirror::net

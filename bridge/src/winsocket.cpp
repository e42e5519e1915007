// The mirror's sockets on Windows: Winsock 2, natively and under Wine.

#include "core/mirrorsocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "core/socketaddresstext.h"

#include <memory>

namespace zavrix::mirror::net {
namespace {

// Gives the system's text for a code, then the number. Line ends, spaces and full stops are cut
// from the end, so a text ending in ".\r\n" for 10061 ends in " (10061)" on the same line. A code
// without a text gives "error (N)".
std::string errorText(int code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = length ? std::string(text, length) : "error";
    // FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate the text, and LocalFree is its
    // counterpart. After a failure text is still null, which LocalFree accepts.
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == ' ' || result.back() == '.'))
        result.pop_back();
    return result + " (" + std::to_string(code) + ")";
}

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// Returns a list that frees itself, or a null one with error set. An empty host goes to
// getaddrinfo as a null pointer, which means the wildcard address when passive and loopback
// otherwise. The lookup is synchronous, so a slow name server holds up the caller. Both callers
// use the first address only.
AddressList resolve(const std::string& host, std::uint16_t port, bool passive, std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                   std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        error = "cannot find " + (host.empty() ? std::string("the address") : host) + ": " +
                errorText(status);
        return AddressList(nullptr, &freeaddrinfo);
    }
    return AddressList(found, &freeaddrinfo);
}

bool nonBlocking(SOCKET socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

// Turns off Nagle's algorithm, so a small write does not wait for the acknowledgement of an
// earlier one. The result is ignored because a failure costs only delay.
void sendAtOnce(SOCKET socket) {
    BOOL on = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

} // namespace

void OwnedSocket::close(Socket socket) noexcept {
    closesocket(static_cast<SOCKET>(socket));
}

Verdict startup() {
    WSADATA data;
    const int status = WSAStartup(MAKEWORD(2, 2), &data);
    if (status != 0)
        return Verdict::failure("Windows sockets cannot start: " + errorText(status));
    return kAccepted;
}

// Counts from system start and does not follow changes to the wall clock. It advances in steps of
// typically 10 to 16 ms, so two calls close together can return the same value.
std::int64_t monotonicMs() {
    return static_cast<std::int64_t>(GetTickCount64());
}

// Listens on host (which is "::" for every address, IPv4 too, or "0.0.0.0").
Result<Listener> listenAt(const Endpoint& endpoint, const std::string& host, bool loopbackOnly) {
    using Listening = Result<Listener>;
    std::string error;
    AddressList list = resolve(host, endpoint.port, true, error);
    if (!list)
        return Listening::failure(error);
    const addrinfo* found = list.get();
    if (loopbackOnly && !isLoopback(found->ai_addr))
        return Listening::failure(
            "without a key the receiver listens on loopback only (127.0.0.1 or ::1), not " + host);
    const SOCKET socket = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (socket == INVALID_SOCKET)
        return Listening::failure("cannot make a socket: " + errorText(WSAGetLastError()));
    Listener listener;
    listener.socket.reset(static_cast<Socket>(socket));
    if (found->ai_family == AF_INET6 && endpoint.host.empty()) {
        DWORD off = 0;
        setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                   sizeof off);
    }
    // Only we may take the port: nobody else binds to it while we listen.
    BOOL exclusive = TRUE;
    setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    if (bind(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 ||
        ::listen(socket, 8) != 0 || !nonBlocking(socket))
        return Listening::failure("cannot listen on " + endpointText(found->ai_addr) + ": " +
                                  errorText(WSAGetLastError()));
    sockaddr_storage bound{};
    int length = sizeof bound;
    getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
    listener.address = endpointText(reinterpret_cast<sockaddr*>(&bound));
    return listener;
}

OwnedSocket acceptOne(Socket listener, std::string& peer) {
    sockaddr_storage address{};
    int length = sizeof address;
    const SOCKET socket =
        accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address), &length);
    if (socket == INVALID_SOCKET)
        return OwnedSocket();
    nonBlocking(socket);
    sendAtOnce(socket);
    peer = addressText(reinterpret_cast<sockaddr*>(&address));
    return OwnedSocket(static_cast<Socket>(socket));
}

Result<OwnedSocket> connectStart(const Endpoint& endpoint) {
    using Connecting = Result<OwnedSocket>;
    std::string error;
    const AddressList list = resolve(endpoint.host, endpoint.port, false, error);
    if (!list)
        return Connecting::failure(error);
    const addrinfo* found = list.get();
    const SOCKET socket = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (socket == INVALID_SOCKET)
        return Connecting::failure("cannot make a socket: " + errorText(WSAGetLastError()));
    OwnedSocket owned(static_cast<Socket>(socket));
    nonBlocking(socket);
    sendAtOnce(socket);
    if (connect(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK)
        return Connecting::failure("cannot connect: " + errorText(WSAGetLastError()));
    return owned;
}

Verdict connectFinished(Socket socket) {
    int status = 0;
    int length = sizeof status;
    if (getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR,
                   reinterpret_cast<char*>(&status), &length) != 0)
        status = WSAGetLastError();
    if (status != 0)
        return Verdict::failure(errorText(status));
    return kAccepted;
}

// Returns the bytes read, kWouldBlock when there is nothing to read yet, or kFailed; error is set
// only for kFailed. With a size above 0, a result of 0 means the peer has closed its sending side.
long receiveSome(Socket socket, std::uint8_t* data, std::size_t size, std::string& error) {
    const int got =
        recv(static_cast<SOCKET>(socket), reinterpret_cast<char*>(data), static_cast<int>(size), 0);
    if (got >= 0)
        return got;
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAEINTR)
        return kWouldBlock;
    error = errorText(code);
    return kFailed;
}

// May take fewer bytes than size when the send buffer is nearly full, so the caller has to offer
// the rest again. Results other than a count are as in receiveSome.
long sendSome(Socket socket, const std::uint8_t* data, std::size_t size, std::string& error) {
    const int sent = send(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(data),
                          static_cast<int>(size), 0);
    if (sent >= 0)
        return sent;
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAEINTR)
        return kWouldBlock;
    error = errorText(code);
    return kFailed;
}

// Items without a socket are left out of the poll, and index leads each result back to its item:
// with sockets in items 0 and 2 only, index is {0, 2} and polls[1] sets items[2].ready.
void pollSockets(std::vector<PollItem>& items, int timeoutMs) {
    std::vector<WSAPOLLFD> polls;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].ready = false;
        if (items[i].socket == kNoSocket)
            continue;
        WSAPOLLFD poll{};
        poll.fd = static_cast<SOCKET>(items[i].socket);
        poll.events = static_cast<SHORT>((items[i].wantRead ? POLLRDNORM : 0) |
                                         (items[i].wantWrite ? POLLWRNORM : 0));
        polls.push_back(poll);
        index.push_back(i);
    }
    // WSAPoll fails at once when given no sockets; sleeping instead keeps a calling loop from
    // spinning.
    if (polls.empty()) {
        Sleep(static_cast<DWORD>(timeoutMs));
        return;
    }
    // After a timeout (0) or a failure (negative) every item keeps the ready = false set above.
    if (WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), timeoutMs) <= 0)
        return;
    // Errors and hang-ups are reported without being asked for and count as ready too, so the
    // caller's next call on the socket brings them to light.
    for (std::size_t i = 0; i < polls.size(); ++i)
        items[index[i]].ready = polls[i].revents != 0;
}

} // namespace zavrix::mirror::net

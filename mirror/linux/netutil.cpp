/*
 * Turns socket addresses into text for logs and errors, and sets two socket options.
 * endpointText() builds on addressText() and adds the port.
 */
#include "netutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace zavrix::mirror {

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
            return text;
        }
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    }
    return text;
}

std::string endpointText(const sockaddr* address) {
    const bool v6 = address->sa_family == AF_INET6;
    const unsigned port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                                   : reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    const std::string host = addressText(address);
    // Decided by the text, not the family, so a mapped address gets no brackets.
    const bool bracket = host.find(':') != std::string::npos;
    return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Adds to the existing flags, which F_SETFL would otherwise replace.
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void sendAtOnce(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace zavrix::mirror

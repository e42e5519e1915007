#pragma once

// How both platforms' sockets name an address. Include it after the platform's socket headers
// (<arpa/inet.h> and <netinet/in.h>, or <winsock2.h> and <ws2tcpip.h>): Winsock and POSIX share
// sockaddr, inet_ntop and the IN6 macros, so the same lines serve both, and the core itself
// stays free of system headers.

#include <string>

namespace zavrix::mirror::net {

// "192.0.2.7" or "2001:db8::7"; an IPv4 address mapped into IPv6 as IPv4.
inline std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    }
    return text;
}

// "192.0.2.7:41001" or "[2001:db8::7]:41001".
inline std::string endpointText(const sockaddr* address) {
    const bool v6 = address->sa_family == AF_INET6;
    const unsigned port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                                   : reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    const std::string host = addressText(address);
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

inline bool isLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return IN6_IS_ADDR_V4MAPPED(&in6) ? in6.s6_addr[12] == 127 : IN6_IS_ADDR_LOOPBACK(&in6);
    }
    return false;
}

} // namespace zavrix::mirror::net

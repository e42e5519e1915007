#pragma once

#include <cstdint>
#include <fstream>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zavrix::test {

namespace detail {

inline bool bindable(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

} // namespace detail

// A port nobody uses at this moment, for TCP and UDP alike, for a program the test starts to
// listen on. It is drawn below the range the kernel hands out for the local ends of outgoing
// connections and for listens on port 0 (net.ipv4.ip_local_port_range): a port from that range
// seen free can be taken a moment later by any of the thousands of loopback connections the
// suite's other tests open ("Address already in use" on a loaded machine). Tests running side
// by side draw at random, so two of them rarely meet.
inline std::uint16_t freePort() {
    int ephemeralLow = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> ephemeralLow;
    constexpr int kLowest = 10000;
    thread_local std::mt19937 random(std::random_device{}());
    if (ephemeralLow > kLowest + 1000) {
        std::uniform_int_distribution<int> draw(kLowest, ephemeralLow - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<std::uint16_t>(draw(random));
            if (detail::bindable(SOCK_STREAM, port) && detail::bindable(SOCK_DGRAM, port))
                return port;
        }
    }
    return 0;
}

} // namespace zavrix::test

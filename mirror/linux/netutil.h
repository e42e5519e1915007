#pragma once

// Small POSIX socket helpers shared by both ends.

#include <chrono>
#include <cstdint>
#include <string>

#include <sys/socket.h>

namespace zavrix::mirror {

inline std::int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "192.0.2.1" or "::1" (no port).
std::string addressText(const sockaddr* address);
// "192.0.2.1:41001" or "[::1]:41001".
std::string endpointText(const sockaddr* address);
bool makeNonBlocking(int fd);
// Changes go out at once rather than waiting to fill a segment.
void sendAtOnce(int fd);

} // namespace zavrix::mirror

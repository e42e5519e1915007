#pragma once

// The sending end on Linux: the portable loop with OpenSSL and the areas of /dev/shm.

#include "core/mirrorends.h"
#include "core/mirrorkey.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace zavrix::mirror {

struct AreaSpec {
    std::string name;
    std::uint32_t maxSize = 0; // 0: the area's whole size
};

struct SenderConfig {
    std::vector<Endpoint> receivers;
    std::vector<AreaSpec> areas;
    int periodMs = 2;
    std::optional<Key> key;
    std::string folder = "/dev/shm";
};

// Sends until stop is set.
void runSender(const SenderConfig& config, const Say& say, const std::atomic<bool>& stop);

} // namespace zavrix::mirror

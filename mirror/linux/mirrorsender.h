#pragma once

// The sending end on Linux: follows the named areas in /dev/shm and keeps every receiver it is
// told of up to date, reconnecting by itself.

#include "mirrorkey.h"
#include "mirrorprotocol.h"

#include <functional>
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
    std::string folder = "/dev/shm";
    std::optional<Key> key;
};

class MirrorSender {
public:
    using Say = std::function<void(const std::string&)>;
    MirrorSender(SenderConfig config, Say say);
    ~MirrorSender();
    MirrorSender(const MirrorSender&) = delete;
    MirrorSender& operator=(const MirrorSender&) = delete;

    // Sends until stopFd becomes readable.
    void run(int stopFd);

private:
    struct State;
    SenderConfig m_config;
    Say m_say;
};

} // namespace zavrix::mirror

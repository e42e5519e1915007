#pragma once

// The receiving end on Linux: listens where told, one session per sender, and keeps the areas
// in /dev/shm. Runs in the thread that calls run(); mirroredFrom() may be asked from any other.

#include "mirrorkey.h"
#include "mirrorprotocol.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zavrix::mirror {

struct ReceiverConfig {
    Endpoint listen;        // host empty: any address with a key, loopback without one
    std::optional<Key> key; // none: loopback only
    std::string folder = "/dev/shm";
};

class MirrorReceiver {
public:
    using Say = std::function<void(const std::string&)>;
    MirrorReceiver(ReceiverConfig config, Say say);
    ~MirrorReceiver();
    MirrorReceiver(const MirrorReceiver&) = delete;
    MirrorReceiver& operator=(const MirrorReceiver&) = delete;

    // Binds and listens; false with errorString() when it cannot (a non-loopback address
    // without a key, the port taken, ...).
    bool listen();
    std::string errorString() const { return m_error; }
    // The address and port it listens on, e.g. "127.0.0.1:41001".
    std::string listenAddress() const { return m_listenAddress; }
    // Serves until stopFd becomes readable; the areas it made are removed on return.
    void run(int stopFd);
    // "mirrored from HOST" while areas from HOST exist here; empty otherwise.
    std::string mirroredFrom() const;

private:
    struct State;
    ReceiverConfig m_config;
    Say m_say;
    std::string m_error;
    std::string m_listenAddress;
    int m_listenFd = -1;
    std::unique_ptr<State> m_state;
    mutable std::mutex m_statusMutex;
    std::string m_mirroredFrom;
};

} // namespace zavrix::mirror

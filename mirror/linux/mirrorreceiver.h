#pragma once

// The receiving end on Linux: the portable loop with OpenSSL and the areas in /dev/shm.

#include "core/mirrorends.h"
#include "core/mirrorkey.h"
#include "linux/opensslauthenticator.h"
#include "linux/shmareas.h"

#include <atomic>
#include <optional>
#include <string>

namespace zavrix::mirror {

struct ReceiverConfig {
    Endpoint listen;        // host empty: any address with a key, loopback without one
    std::optional<Key> key; // none: loopback only
    std::string folder = "/dev/shm";
    // Put before each sender's area name (checkAreaPrefix() checked); empty: the sender's
    // names as they are.
    std::string prefix;
};

class MirrorReceiver {
public:
    MirrorReceiver(const ReceiverConfig& config, Say say)
        : m_config(config)
        , m_auth(config.key.value_or(kNoKey))
        , m_keyless(kNoKey)
        , m_areas(config.folder, say)
        , m_loop(m_auth, &randomNonce, m_areas, say, ReceiverRules{config.prefix, &m_keyless}) {}
    // False with errorString() when it cannot listen.
    bool listen() { return m_loop.listen(m_config.listen, m_config.key.has_value()); }
    const std::string& errorString() const { return m_loop.errorString(); }
    const std::string& listenAddress() const { return m_loop.listenAddress(); }
    // Serves until stop is set; the areas it made are removed on return.
    void run(const std::atomic<bool>& stop) { m_loop.run(stop); }
    // "mirrored from HOST" while areas from HOST exist here; empty otherwise. Any thread.
    std::string mirroredFrom() const { return m_loop.mirroredFrom(); }

private:
    ReceiverConfig m_config;
    OpenSslAuthenticator m_auth;
    OpenSslAuthenticator m_keyless;
    ShmAreas m_areas;
    ReceiverLoop m_loop;
};

} // namespace zavrix::mirror

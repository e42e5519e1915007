#pragma once

#include "core/mirrorkey.h"
#include "core/mirrorprotocol.h"

namespace zavrix::mirror {

// HMAC-SHA256 through OpenSSL, which the server already links for MQTT over TLS.
class OpenSslAuthenticator final : public MessageAuthenticator {
public:
    explicit OpenSslAuthenticator(const Key& key)
        : m_key(key) {}
    std::array<std::uint8_t, 32> mac(std::span<const std::uint8_t> data) const override;

private:
    Key m_key;
};

// A nonce from the system's random source.
Nonce randomNonce();

} // namespace zavrix::mirror

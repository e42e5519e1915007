/*
 * Supplies the HMAC-SHA256 and the random nonces through OpenSSL, throwing when the library fails.
 */
#include "linux/opensslauthenticator.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace zavrix::mirror {

std::array<std::uint8_t, 32> OpenSslAuthenticator::mac(std::span<const std::uint8_t> data) const {
    std::array<std::uint8_t, 32> digest{};
    unsigned length = 0;
    // A wrong length counts as failure too, so a partly filled digest is never returned.
    if (!HMAC(EVP_sha256(), m_key.data(), static_cast<int>(m_key.size()), data.data(), data.size(),
              digest.data(), &length) ||
        length != digest.size())
        throw std::runtime_error("HMAC-SHA256 failed in OpenSSL");
    return digest;
}

Nonce randomNonce() {
    Nonce nonce{};
    // Only 1 means success; otherwise the zero-filled nonce must not be used.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        throw std::runtime_error("the system's random source failed");
    return nonce;
}

} // namespace zavrix::mirror

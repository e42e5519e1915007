/*
 * Computes HMAC-SHA256 codes and random nonces with Windows CNG. The constructor opens the
 * algorithm once, and each mac() makes a hash object of its own from it and the stored key. A
 * failed open leaves its reason in m_error, which must be looked at before mac() is called, since
 * mac() aborts without an algorithm.
 */
#include "src/cngauthenticator.h"

#include <cstdlib>

namespace zavrix::bridge {
namespace {

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

} // namespace

CngAuthenticator::CngAuthenticator(const mirror::Key& key)
    : m_key(key) {
    // The HMAC flag makes every hash from this handle a keyed one, which is why mac() passes the
    // key as the secret.
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&m_algorithm, BCRYPT_SHA256_ALGORITHM,
                                                        nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (!succeeded(status)) {
        // Null tells the destructor that there is nothing to close.
        m_algorithm = nullptr;
        m_error = "the system offers no HMAC-SHA256 (CNG status " +
                  std::to_string(static_cast<unsigned long>(status)) + ")";
    }
}

CngAuthenticator::~CngAuthenticator() {
    if (m_algorithm)
        BCryptCloseAlgorithmProvider(m_algorithm, 0);
}

std::array<std::uint8_t, 32> CngAuthenticator::mac(std::span<const std::uint8_t> data) const {
    std::array<std::uint8_t, 32> digest{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Never a MAC made of nothing: a failure here ends the program rather than let a message
    // through unchecked.
    if (!succeeded(BCryptCreateHash(m_algorithm, &hash, nullptr, 0,
                                    const_cast<PUCHAR>(m_key.data()),
                                    static_cast<ULONG>(m_key.size()), 0)) ||
        !succeeded(BCryptHashData(hash, const_cast<PUCHAR>(data.data()),
                                  static_cast<ULONG>(data.size()), 0)) ||
        !succeeded(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0)))
        std::abort();
    BCryptDestroyHash(hash);
    return digest;
}

mirror::Nonce cngNonce() {
    mirror::Nonce nonce{};
    // Aborts rather than return the zeros the nonce started with, which would repeat.
    if (!succeeded(BCryptGenRandom(nullptr, nonce.data(), static_cast<ULONG>(nonce.size()),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        std::abort();
    return nonce;
}

} // namespace zavrix::bridge

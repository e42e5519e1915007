#pragma once

// HMAC-SHA256 and random numbers from Windows' own CNG (bcrypt.dll), natively and under Wine.

#include "core/mirrorkey.h"
#include "core/mirrorprotocol.h"

#include <windows.h>

#include <bcrypt.h>

#include <string>

namespace zavrix::bridge {

class CngAuthenticator final : public mirror::MessageAuthenticator {
public:
    explicit CngAuthenticator(const mirror::Key& key);
    ~CngAuthenticator() override;
    CngAuthenticator(const CngAuthenticator&) = delete;
    CngAuthenticator& operator=(const CngAuthenticator&) = delete;

    // False, with errorString(), when CNG has no HMAC-SHA256 here.
    bool isValid() const { return m_algorithm != nullptr; }
    const std::string& errorString() const { return m_error; }
    std::array<std::uint8_t, 32> mac(std::span<const std::uint8_t> data) const override;

private:
    mirror::Key m_key;
    BCRYPT_ALG_HANDLE m_algorithm = nullptr;
    std::string m_error;
};

// A nonce from the system's random source.
mirror::Nonce cngNonce();

} // namespace zavrix::bridge

// SHA-256 and HMAC-SHA256 (FIPS 180-4, RFC 2104) for the boards that sign their inputs (Wi-Fi
// boards: ESP32, and the library built natively). Small and slow enough: a few inputs a second.
#ifndef ZAVRIX_SHA256_H
#define ZAVRIX_SHA256_H

#include <stddef.h>
#include <stdint.h>

class ZavrixSha256 {
public:
    ZavrixSha256();
    void add(const uint8_t* bytes, size_t length);
    void finish(uint8_t digest[32]);

private:
    void block();
    uint32_t m_state[8];
    uint8_t m_block[64];
    uint8_t m_used;
    uint64_t m_bits;
};

void zavrixHmacSha256(const uint8_t* key, size_t keyLength, const uint8_t* message,
                      size_t messageLength, uint8_t mac[32]);

#endif

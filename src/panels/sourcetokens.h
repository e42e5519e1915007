#pragma once

#include "formats/panelwire.h"

#include <QByteArray>
#include <QHostAddress>

namespace zavrix {

// The token a UDP board echoes to show that it receives at the address and port it sends from:
// the first 8 bytes of HMAC-SHA256 over that address (as 16 bytes, IPv4 mapped) and port (2
// bytes, big-endian), keyed with a secret drawn for this run. The server keeps nothing per
// sender before it echoes: a forged sender never sees its token, so it never gets more than
// the short answer to its hello. A new run has a new secret, so a board from before a restart
// is told to say hello again.
class SourceTokens {
public:
    SourceTokens();
    // For tests: a fixed secret.
    explicit SourceTokens(QByteArray secret);

    panelwire::Token tokenFor(const QHostAddress& address, quint16 port) const;
    // Whether the bytes are the token of this address and port (compared in constant time).
    bool matches(std::span<const std::uint8_t> token, const QHostAddress& address,
                 quint16 port) const;

private:
    QByteArray m_secret;
};

} // namespace zavrix

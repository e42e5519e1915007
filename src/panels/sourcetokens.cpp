/*
 * Computes the token for a sender from its address, its port and a secret, and checks a token by
 * computing it again. Nothing is stored per sender, so a token holds exactly as long as this
 * object's secret.
 */
#include "panels/sourcetokens.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <algorithm>

namespace zavrix {

namespace {
constexpr qsizetype kSecretSize = 32; // bytes, the size of the hash's block-sized key at least
}

SourceTokens::SourceTokens() {
    m_secret.resize(kSecretSize);
    // fillRange() counts in 32-bit words, so 32 bytes are 8 of them.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(m_secret.data()),
                                          kSecretSize / 4);
}

SourceTokens::SourceTokens(QByteArray secret)
    : m_secret(std::move(secret)) {}

panelwire::Token SourceTokens::tokenFor(const QHostAddress& address, quint16 port) const {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    // One form for 127.0.0.1 and ::ffff:127.0.0.1: a dual-stack socket may report either.
    const Q_IPV6ADDR v6 = isV4 ? QHostAddress(v4).toIPv6Address() : address.toIPv6Address();
    // The message is 18 bytes: the address, then the port with its high byte first, e.g. 8080 as
    // 0x1F 0x90.
    QByteArray message(reinterpret_cast<const char*>(v6.c), 16);
    message.append(static_cast<char>(port >> 8));
    message.append(static_cast<char>(port & 0xFF));
    const QByteArray mac =
        QMessageAuthenticationCode::hash(message, m_secret, QCryptographicHash::Sha256);
    panelwire::Token token{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(mac.constData()), token.size(),
                token.begin());
    return token;
}

bool SourceTokens::matches(std::span<const std::uint8_t> token, const QHostAddress& address,
                           quint16 port) const {
    // Checked first because the loop below indexes token up to the full length.
    if (token.size() != panelwire::kTokenSize)
        return false;
    const panelwire::Token expected = tokenFor(address, port);
    // Differences are gathered over all bytes with no early exit, so the time taken does not show
    // where the first mismatch is.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<std::uint8_t>(expected[i] ^ token[i]);
    return difference == 0;
}

} // namespace zavrix

#pragma once

#include "formats/panelwire.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zavrix {

// The board's side of the panel link, as the ZavrixPanel library plays it: hello and
// subscription at the start, a keep-alive once a second (over UDP the subscription itself, so
// a server that restarted learns it; on a serial line a heartbeat), and hello and subscription
// again while the server has been silent. Over UDP the hello goes alone; its answer carries a
// token, and every datagram after it starts with the token (hello again and subscription,
// then the keep-alives). No I/O and no clock of its own: bytes and monotonic nanoseconds are
// passed in.
class BoardLink {
public:
    enum class Carrier {
        Datagrams, // UDP: each datagram holds whole messages
        Stream,    // a serial line: messages may arrive in pieces
    };
    static constexpr std::int64_t kKeepAliveNs = 1'000'000'000;
    // The server sends at least a heartbeat a second; this long without one, it is gone.
    static constexpr std::int64_t kSilentNs = 2'500'000'000;
    static constexpr std::int64_t kRehelloNs = 3'000'000'000;
    // A message start whose bytes stopped coming this long ago was torn.
    static constexpr std::int64_t kTornNs = 100'000'000;

    BoardLink(Carrier carrier, std::string name,
              std::vector<panelwire::SubscribedValue> subscription);

    // Hello and subscription (over UDP the hello alone), to send at once.
    std::vector<std::uint8_t> start(std::int64_t nowNs);
    // Bytes from the server (one datagram, or what the line had); the whole messages in them.
    std::vector<panelwire::Message> received(std::span<const std::uint8_t> bytes,
                                             std::int64_t nowNs);
    // What is due now (the answer to the token, keep-alive, hello again); empty when nothing
    // is. Also looks past a message start the line left torn.
    std::vector<std::uint8_t> takeOutput(std::int64_t nowNs);
    std::vector<panelwire::Message> takeTorn(std::int64_t nowNs);
    // When takeOutput() or takeTorn() next has something to do.
    std::int64_t nextWakeNs() const;

    bool heard() const { return m_heard; }
    std::int64_t lastHeardNs() const { return m_lastHeardNs; }
    bool connected(std::int64_t nowNs) const {
        return m_heard && nowNs - m_lastHeardNs < kSilentNs;
    }
    const std::vector<panelwire::SubscribedValue>& subscription() const { return m_subscription; }

private:
    std::vector<panelwire::Message> drain(std::int64_t nowNs);
    // The token message first, when there is a token.
    std::vector<std::uint8_t> datagram(std::int64_t nowNs);
    void append(std::vector<std::uint8_t>& out, panelwire::MessageType type,
                std::span<const std::uint8_t> payload, std::int64_t nowNs);

    Carrier m_carrier;
    std::vector<std::uint8_t> m_hello;
    std::vector<std::uint8_t> m_subscribe;
    std::optional<panelwire::Token> m_token; // over UDP, from the answer to the hello
    std::vector<std::uint8_t> m_due;         // to send at once
    std::vector<panelwire::SubscribedValue> m_subscription;
    panelwire::MessageReader m_reader;
    bool m_heard = false;
    std::int64_t m_lastHeardNs = 0;
    std::int64_t m_lastSentNs = 0;
    std::int64_t m_lastHelloNs = 0;
    std::int64_t m_lastByteNs = 0;
};

} // namespace zavrix

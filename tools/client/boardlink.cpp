/*
 * Builds the bytes a board sends and picks whole messages out of those it receives. drain() may
 * queue a reply in m_due while it reads, and takeOutput() hands that out before anything else.
 * Building a message stamps m_lastSentNs and reading one stamps m_lastHeardNs; takeOutput() and
 * nextWakeNs() work from these times. A caller runs start() first, then asks for output after
 * received() and at each wake time.
 */
#include "boardlink.h"

#include <algorithm>
#include <utility>

namespace zavrix {

using namespace panelwire;

// m_subscribe is declared before m_subscription, so the list is encoded before it is moved away.
BoardLink::BoardLink(Carrier carrier, std::string name, std::vector<SubscribedValue> subscription)
    : m_carrier(carrier)
    , m_hello(
          encodeHello(Hello{kProtocolVersion, std::vector<std::uint8_t>(name.begin(), name.end())}))
    , m_subscribe(encodeSubscription(subscription))
    , m_subscription(std::move(subscription)) {}

void BoardLink::append(std::vector<std::uint8_t>& out, MessageType type,
                       std::span<const std::uint8_t> payload, std::int64_t nowNs) {
    const std::vector<std::uint8_t> message = encodeMessage(type, payload);
    out.insert(out.end(), message.begin(), message.end());
    // The time is taken when the message is built, not when it leaves, so a queued reply already
    // postpones the keep-alive.
    m_lastSentNs = nowNs;
}

std::vector<std::uint8_t> BoardLink::datagram(std::int64_t nowNs) {
    std::vector<std::uint8_t> out;
    if (m_token)
        append(out, MessageType::Token, *m_token, nowNs);
    return out;
}

std::vector<std::uint8_t> BoardLink::start(std::int64_t nowNs) {
    // A hello starts over: the old token and any reply built with it must not go out after it.
    m_token.reset();
    m_due.clear();
    std::vector<std::uint8_t> out;
    append(out, MessageType::Hello, m_hello, nowNs);
    if (m_carrier == Carrier::Stream)
        append(out, MessageType::Subscribe, m_subscribe, nowNs);
    m_lastHelloNs = nowNs;
    return out;
}

std::vector<Message> BoardLink::drain(std::int64_t nowNs) {
    std::vector<Message> messages;
    while (std::optional<Message> message = m_reader.next()) {
        m_heard = true;
        m_lastHeardNs = nowNs;
        if (m_carrier == Carrier::Datagrams) {
            if (message->type == MessageType::Model) {
                if (const std::optional<Token> token = modelToken(message->payload)) {
                    // The answer to the hello: hello again and the subscription, with it.
                    m_token = token;
                    // Replaces whatever was still queued, so two such answers in a row leave one
                    // reply.
                    m_due = datagram(nowNs);
                    append(m_due, MessageType::Hello, m_hello, nowNs);
                    append(m_due, MessageType::Subscribe, m_subscribe, nowNs);
                }
            } else if (message->type == MessageType::Error && !message->payload.empty() &&
                       message->payload[0] == static_cast<std::uint8_t>(ErrorCode::HelloFirst)) {
                // The server does not know this board (it restarted, or forgot it).
                m_due = start(nowNs);
            }
        }
        messages.push_back(std::move(*message));
    }
    return messages;
}

std::vector<Message> BoardLink::received(std::span<const std::uint8_t> bytes, std::int64_t nowNs) {
    m_reader.feed(bytes);
    m_lastByteNs = nowNs;
    std::vector<Message> messages = drain(nowNs);
    if (m_carrier == Carrier::Datagrams) {
        // A datagram holds whole messages: what is left of it was torn.
        while (m_reader.bufferedBytes() > 0) {
            m_reader.skipStalled();
            for (Message& message : drain(nowNs))
                messages.push_back(std::move(message));
        }
    }
    return messages;
}

std::vector<Message> BoardLink::takeTorn(std::int64_t nowNs) {
    std::vector<Message> messages;
    // Any new bytes restart this wait: with the last byte at 40 ms, the rest counts as torn from
    // 140 ms.
    if (m_reader.bufferedBytes() == 0 || nowNs - m_lastByteNs < kTornNs)
        return messages;
    while (m_reader.bufferedBytes() > 0) {
        m_reader.skipStalled();
        for (Message& message : drain(nowNs))
            messages.push_back(std::move(message));
    }
    return messages;
}

std::vector<std::uint8_t> BoardLink::takeOutput(std::int64_t nowNs) {
    if (!m_due.empty())
        return std::exchange(m_due, {});
    // The server restarted, or reopened its port: it knows nothing of this board any more.
    if (!connected(nowNs) && nowNs - m_lastHelloNs >= kRehelloNs)
        return start(nowNs);
    std::vector<std::uint8_t> out;
    if (nowNs - m_lastSentNs >= kKeepAliveNs) {
        if (m_carrier == Carrier::Stream) {
            append(out, MessageType::BoardHeartbeat, {}, nowNs);
        } else if (m_token) {
            out = datagram(nowNs);
            append(out, MessageType::Subscribe, m_subscribe, nowNs);
        }
    }
    return out;
}

std::int64_t BoardLink::nextWakeNs() const {
    // A reply is waiting, and this time has already come, so the caller wakes at once.
    if (!m_due.empty())
        return m_lastHeardNs;
    std::int64_t wake = m_lastSentNs + kKeepAliveNs;
    // Silence starts counting from the last message heard, or from the last hello.
    const std::int64_t silentAt = m_heard ? m_lastHeardNs + kSilentNs : m_lastHelloNs;
    // Both waits must be over, hence the later one: hello at 0 s and last message at 0.1 s give
    // max(2.6, 3.0) = 3.0 s.
    wake = std::min(wake, std::max(silentAt, m_lastHelloNs + kRehelloNs));
    if (m_reader.bufferedBytes() > 0)
        wake = std::min(wake, m_lastByteNs + kTornNs);
    return wake;
}

} // namespace zavrix

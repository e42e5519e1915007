#pragma once

// A Wi-Fi panel board played by a test over a plain UDP socket on loopback, byte by byte: it
// says hello, echoes the token of the answer with hello and subscription as the library does,
// and counts every byte each way.

#include "formats/panelwire.h"

#include <QElapsedTimer>
#include <QtGlobal>

#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zavrix::test {

using namespace panelwire;

// The datagram that answers the server's token: the token first, then hello and subscription.
inline std::vector<std::uint8_t> tokenEcho(const Token& token, const Hello& hello,
                                           std::span<const SubscribedValue> subscription) {
    std::vector<std::uint8_t> out = encodeMessage(MessageType::Token, token);
    for (const auto& message :
         {encodeMessage(MessageType::Hello, encodeHello(hello)),
          encodeMessage(MessageType::Subscribe, encodeSubscription(subscription))})
        out.insert(out.end(), message.begin(), message.end());
    return out;
}

class UdpBoard {
public:
    explicit UdpBoard(quint16 serverPort)
        : m_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        if (m_socket < 0)
            qFatal("socket failed");
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof local;
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &size) != 0)
            qFatal("bind failed");
        m_port = ntohs(local.sin_port);
        m_server.sin_family = AF_INET;
        m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_server.sin_port = htons(serverPort);
    }
    ~UdpBoard() { ::close(m_socket); }
    UdpBoard(const UdpBoard&) = delete;
    UdpBoard& operator=(const UdpBoard&) = delete;

    quint16 port() const { return m_port; }
    std::size_t bytesSent() const { return m_sent; }
    std::size_t bytesReceived() const { return m_received; }

    bool send(const std::vector<std::uint8_t>& datagram) {
        const ssize_t sent =
            ::sendto(m_socket, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&m_server), sizeof m_server);
        if (sent != static_cast<ssize_t>(datagram.size()))
            return false;
        m_sent += datagram.size();
        return true;
    }
    bool send(MessageType type, const std::vector<std::uint8_t>& payload) {
        return send(encodeMessage(type, payload));
    }

    // Reads what has arrived, waiting at most timeoutMs for the first datagram; false when none
    // came. Every datagram is counted and its messages kept for next().
    bool receive(int timeoutMs) {
        pollfd fd{m_socket, POLLIN, 0};
        if (::poll(&fd, 1, timeoutMs) <= 0)
            return false;
        std::uint8_t buffer[4096];
        bool any = false;
        for (;;) {
            const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (got < 0)
                return any;
            any = true;
            m_received += static_cast<std::size_t>(got);
            MessageReader reader; // a datagram holds whole messages
            reader.feed(std::span(buffer, static_cast<std::size_t>(got)));
            while (std::optional<Message> message = reader.next())
                m_messages.push_back(std::move(*message));
        }
    }
    // The next message of this type within the time, skipping others.
    std::optional<Message> waitFor(MessageType type, int timeoutMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            while (!m_messages.empty()) {
                Message message = std::move(m_messages.front());
                m_messages.erase(m_messages.begin());
                if (message.type == type)
                    return message;
            }
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0 || !receive(static_cast<int>(left)))
                return std::nullopt;
        }
    }
    // Values until one carries this field and part; the entries seen on the way are kept.
    std::optional<ValueEntry> waitForValue(std::uint8_t field, std::uint8_t part = kWholeField,
                                           int timeoutMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            const qint64 left = timeoutMs - timer.elapsed();
            const auto message =
                left > 0 ? waitFor(MessageType::Values, static_cast<int>(left)) : std::nullopt;
            if (!message)
                return std::nullopt;
            const auto entries = decodeValues(message->payload);
            if (!entries)
                return std::nullopt;
            for (const ValueEntry& entry : *entries) {
                m_seen.push_back(entry);
                if (entry.field == field && entry.part == part)
                    return entry;
            }
        }
    }
    // Hello, the token of its answer, then the token with hello and subscription, as the
    // library does; false when no token came.
    bool greet(const Hello& hello, std::span<const SubscribedValue> subscription) {
        if (!send(MessageType::Hello, encodeHello(hello)))
            return false;
        const std::optional<Message> answer = waitFor(MessageType::Model);
        if (!answer)
            return false;
        m_token = modelToken(answer->payload);
        return m_token && send(tokenEcho(*m_token, hello, subscription));
    }
    const std::optional<Token>& token() const { return m_token; }
    std::vector<ValueEntry>& seen() { return m_seen; }
    std::vector<Message>& pending() { return m_messages; }

private:
    int m_socket = -1;
    quint16 m_port = 0;
    sockaddr_in m_server{};
    std::size_t m_sent = 0;
    std::size_t m_received = 0;
    std::vector<Message> m_messages;
    std::vector<ValueEntry> m_seen;
    std::optional<Token> m_token;
};

} // namespace zavrix::test

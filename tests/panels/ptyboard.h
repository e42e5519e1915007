#pragma once

// A panel board played by a test or a benchmark over a pseudo-terminal: the server opens the
// other end as its serial port.

#include "formats/panelwire.h"

#include <QElapsedTimer>
#include <QString>
#include <QTest>

#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace zavrix::test {

using namespace panelwire;

// The board's end of a pseudo-terminal: the server opens the other end as its serial port.
class PtyBoard {
public:
    PtyBoard() {
        char name[256] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            qFatal("openpty failed");
        m_path = QString::fromLocal8Bit(name);
        termios raw{};
        ::tcgetattr(m_slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(m_slave, TCSANOW, &raw);
        ::fcntl(m_master, F_SETFL, O_NONBLOCK);
    }
    ~PtyBoard() {
        ::close(m_master);
        ::close(m_slave);
    }
    const QString& path() const { return m_path; }
    bool send(const std::vector<std::uint8_t>& bytes) {
        return ::write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // The board side's descriptor, for a benchmark that reads on its own.
    int descriptor() const { return m_master; }
    bool send(MessageType type, const std::vector<std::uint8_t>& payload) {
        return send(encodeMessage(type, payload));
    }
    // The next message of this type within the time, skipping others.
    std::optional<Message> waitFor(MessageType type, int timeoutMs = 5000) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            while (std::optional<Message> message = m_reader.next()) {
                if (message->type == type)
                    return message;
            }
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0)
                return std::nullopt;
            pollfd fd{m_master, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left)) > 0) {
                std::uint8_t buffer[512];
                const ssize_t got = ::read(m_master, buffer, sizeof buffer);
                if (got > 0)
                    m_reader.feed(std::span(buffer, static_cast<std::size_t>(got)));
            }
        }
    }
    // Values until one carries this field and part; the entries seen on the way.
    std::optional<ValueEntry> waitForValue(std::uint8_t field, std::uint8_t part = kWholeField,
                                           int timeoutMs = 5000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            const auto message =
                waitFor(MessageType::Values, static_cast<int>(timeoutMs - timer.elapsed()));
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
        return std::nullopt;
    }
    std::vector<ValueEntry>& seen() { return m_seen; }

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_path;
    MessageReader m_reader;
    std::vector<ValueEntry> m_seen;
};

} // namespace zavrix::test

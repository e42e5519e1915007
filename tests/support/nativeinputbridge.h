#pragma once

// zavrix-bridge.exe --input's loop, natively, on a thread of its own, typing into a recording
// keyboard: the bridge's side of the input link for tests on Linux (the Windows side, SendInput
// and the window in front, is tested under Wine).

#include "core/inputbridgeloop.h"
#include "core/inputkey.h"
#include "core/inputlink.h"
#include "core/mirrorsocket.h"
#include "linux/opensslauthenticator.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zavrix::test {

// What a bridge typed and said, from its thread.
class RecordingKeyboard final : public mirror::KeyOutput {
public:
    bool simulatorInFront() override { return true; }
    std::string type(std::span<const mirror::KeyEvent> events) override {
        const std::lock_guard lock(m_lock);
        m_typed.insert(m_typed.end(), events.begin(), events.end());
        return {};
    }
    std::vector<mirror::KeyEvent> typed() const {
        const std::lock_guard lock(m_lock);
        return m_typed;
    }

private:
    mutable std::mutex m_lock;
    std::vector<mirror::KeyEvent> m_typed;
};

class Lines {
public:
    void add(const std::string& line) {
        const std::lock_guard lock(m_lock);
        m_lines.push_back(line);
    }
    int count(const std::string& text) const {
        const std::lock_guard lock(m_lock);
        int found = 0;
        for (const auto& line : m_lines)
            found += line.find(text) != std::string::npos ? 1 : 0;
        return found;
    }
    std::string all() const {
        const std::lock_guard lock(m_lock);
        std::string text;
        for (const auto& line : m_lines)
            text += line + "\n";
        return text;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// zavrix-bridge.exe --input's loop, natively.
class Bridge {
public:
    Bridge(std::uint16_t port, const mirror::Key& key)
        : m_auth(key)
        , m_player(m_keyboard)
        , m_loop(m_auth, &mirror::randomNonce, {"127.0.0.1", port}, m_player,
                 [this](const std::string& line) { m_lines.add(line); }) {
        m_thread = std::thread([this] { m_loop.run(m_stop); });
    }
    ~Bridge() {
        m_stop = true;
        m_thread.join();
    }
    const RecordingKeyboard& keyboard() const { return m_keyboard; }
    const Lines& lines() const { return m_lines; }

private:
    mirror::OpenSslAuthenticator m_auth;
    RecordingKeyboard m_keyboard;
    mirror::InputPlayer m_player;
    Lines m_lines;
    mirror::InputBridgeLoop m_loop;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A bridge that proves its key and keeps the link alive, yet never answers a command: one whose
// typing has hung. It connects once, on a thread of its own, over a plain loopback socket.
class SilentBridge {
public:
    SilentBridge(std::uint16_t port, const mirror::Key& key)
        : m_auth(key)
        , m_session(m_auth, mirror::randomNonce()) {
        m_thread = std::thread([this, port] { run(port); });
    }
    ~SilentBridge() {
        m_stop = true;
        m_thread.join();
    }
    // Commands it was sent and left unanswered.
    int commands() const { return m_commands; }
    // The server closed the connection.
    bool closed() const { return m_closed; }

private:
    void run(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0)
                ::close(fd);
            m_closed = true;
            return;
        }
        mirror::Bytes out;
        m_session.start(out);
        std::int64_t lastSentMs = 0;
        std::uint8_t buffer[4096];
        while (!m_stop) {
            const std::int64_t now = mirror::net::monotonicMs();
            if (m_session.ready() && now - lastSentMs >= mirror::kKeepAliveMs)
                m_session.keepAlive(out);
            if (!out.empty()) {
                if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(out.size()))
                    break;
                out.clear();
                lastSentMs = now;
            }
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0)
                continue;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0 || !m_session.receive(std::span(buffer, static_cast<std::size_t>(got)),
                                               mirror::net::monotonicMs(), out))
                break;
            m_commands += static_cast<int>(m_session.takeCommands().size());
        }
        ::close(fd);
        m_closed = true;
    }

    mirror::OpenSslAuthenticator m_auth;
    mirror::InputBridgeSession m_session;
    std::atomic<int> m_commands{0};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace zavrix::test

#pragma once

// zavrix-bridge.exe --input's loop, natively, on a thread of its own, typing into a recording
// keyboard: the bridge's side of the input link for tests on Linux (the Windows side, SendInput
// and the window in front, is tested under Wine).

#include "core/inputbridgeloop.h"
#include "core/inputkey.h"
#include "linux/opensslauthenticator.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

} // namespace zavrix::test

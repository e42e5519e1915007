#pragma once

#include "input/keylink.h"

#include <vector>

namespace zavrix::test {

// A bridge that types nothing: it keeps what it is sent and answers when the test says.
class FakeKeyLink : public KeyLink {
public:
    bool connected() const override { return m_connected; }
    bool send(const mirror::InputCommand& command) override {
        if (!m_connected)
            return false;
        sent.push_back(command);
        return true;
    }
    void setConnected(bool connected) {
        m_connected = connected;
        connectionChanged(connected);
    }
    void answer(std::uint32_t id, mirror::InputOutcome outcome = mirror::InputOutcome::Typed,
                std::string reason = {}) {
        resultArrived({id, outcome, std::move(reason)});
    }
    // Answers the last command sent as typed.
    void typeLast() { answer(sent.back().id); }

    std::vector<mirror::InputCommand> sent;

private:
    bool m_connected = true;
};

} // namespace zavrix::test

#pragma once

#include "core/inputcommands.h"

#include <functional>

namespace zavrix {

// The way toward the simulator's side: the router hands it resolved key commands and hears back
// what became of each. The router never knows the transport (today the bridge's authenticated
// link; a test hands in a fake).
class KeyLink {
public:
    using ResultHandler = std::function<void(const mirror::InputResult&)>;
    using ConnectionHandler = std::function<void(bool connected)>;

    virtual ~KeyLink() = default;

    // Whether a bridge is there to type.
    virtual bool connected() const = 0;
    // Queued toward the bridge; false (nothing sent) when no bridge is connected.
    virtual bool send(const mirror::InputCommand& command) = 0;

    // Set once by the router.
    void onResult(ResultHandler handler) { m_onResult = std::move(handler); }
    void onConnection(ConnectionHandler handler) { m_onConnection = std::move(handler); }

protected:
    void resultArrived(const mirror::InputResult& result) {
        if (m_onResult)
            m_onResult(result);
    }
    void connectionChanged(bool connected) {
        if (m_onConnection)
            m_onConnection(connected);
    }

private:
    ResultHandler m_onResult;
    ConnectionHandler m_onConnection;
};

} // namespace zavrix

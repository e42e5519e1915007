#pragma once

#include "common/linesink.h"
#include "input/actionrequest.h"
#include "input/keyfile.h"
#include "input/keylink.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace zavrix {

struct InputRouterSettings {
    int pressMs = 40; // how long a press holds its key down, 1 to 1000
    // Actions of one source waiting to be typed (the one being typed included); more is
    // refused. Also the most keys one source may hold at a time.
    int maxWaiting = 100;
};

// The one router between every source of inputs (the bus, the web, MQTT, panel boards) and the
// link toward the simulator's side. It resolves each action through the key file, keeps each
// source's limits and the keys it holds, and hands the link one command at a time, in the
// order the actions came: the next when the bridge answered the one before. It never knows
// the transport, and the sources never know the link. A refusal is answered at once with a
// reason; nothing taken is dropped without being counted.
class InputRouter {
public:
    explicit InputRouter(InputRouterSettings settings = {}, LineSink say = {});
    ~InputRouter();
    InputRouter(const InputRouter&) = delete;
    InputRouter& operator=(const InputRouter&) = delete;

    // The link that types; null: none (every press is refused). Set once, before any request.
    void setLink(KeyLink* link);
    // What the key file binds now. keyFileRead: false while no key file has been read, so that
    // a callback's refusal says why.
    void setBindings(KeyBindings bindings, bool keyFileRead = true);

    // A source's press, hold or release.
    ActionAnswer handle(const ActionRequest& request);
    // A source that went away (a bus client left, a WebSocket closed) lets go of its holds.
    void releaseAll(const QString& source);

    // The callbacks the key file binds, in its order.
    QStringList boundActions() const { return m_bindings.names(); }
    bool bridgeConnected() const { return m_link && m_link->connected(); }
    // Presses and holds the bridge typed; and those refused, here or by the bridge.
    std::uint64_t typed() const { return m_typed; }
    std::uint64_t refused() const { return m_refused; }
    int waiting(const QString& source) const { return m_waiting.value(source); }
    int holding(const QString& source) const { return m_holds.value(source).size(); }

    // The bridge came or went, or a count changed.
    void onChange(std::function<void()> handler) { m_onChange = std::move(handler); }
    // A bridge came where there was none, once per connection: what the sources said while it
    // was absent was refused, and a source that keeps a state (a board's switches) says it again.
    void onBridgeConnected(std::function<void()> handler) {
        m_onBridgeConnected = std::move(handler);
    }
    // Every request as it was answered, taken or refused (the recorder's).
    using HandledHandler = std::function<void(const ActionRequest&, const ActionAnswer&)>;
    void onHandled(HandledHandler handler) { m_onHandled = std::move(handler); }

private:
    struct Pending {
        mirror::InputCommand command;
        QString source;
    };
    struct Resolved {
        std::vector<mirror::KeyStroke> strokes;
        QString holdKey; // what a hold of it is known by: one spelling in one case
    };
    ActionAnswer decide(const ActionRequest& request);
    std::optional<Resolved> resolve(const QString& action, QString& reason) const;
    ActionAnswer refuse(QString reason);
    ActionAnswer queue(const ActionRequest& request, mirror::KeyAction action,
                       std::vector<mirror::KeyStroke> strokes, std::uint32_t id);
    void pump();
    void resultArrived(const mirror::InputResult& result);
    void connectionChanged(bool connected);
    // A press or a hold that ended: typed, or not.
    void finished(const Pending& pending, bool typed);
    void dropHold(std::uint32_t id);
    void changed();
    std::uint32_t nextId();

    InputRouterSettings m_settings;
    LineSink m_say;
    KeyLink* m_link = nullptr;
    KeyBindings m_bindings;
    bool m_keyFileRead = false;
    std::deque<Pending> m_queue;
    std::optional<Pending> m_inFlight;
    QHash<QString, int> m_waiting;                         // per source: presses and holds queued
    QHash<QString, QHash<QString, std::uint32_t>> m_holds; // per source: hold key -> Down's id
    std::uint32_t m_lastId = 0;
    std::uint64_t m_typed = 0;
    std::uint64_t m_refused = 0;
    std::function<void()> m_onChange;
    std::function<void()> m_onBridgeConnected;
    // As the link last said: a bridge that says it is connected again is no new connection.
    bool m_bridgeWasConnected = false;
    HandledHandler m_onHandled;
};

} // namespace zavrix

#pragma once

#include <QString>

#include <functional>

namespace zavrix {

// What a source of inputs (the bus, the web, MQTT, a panel board) asks of the router: press an
// action, or hold it down or let it go. The action is a callback name of the simulator's key
// file or `key:MODS+KEY`, as the user wrote it.
struct ActionRequest {
    enum class Kind { Press, HoldDown, HoldUp };
    QString source; // "bus", "web", "mqtt", "panel:NAME": limits and holds are per source
    QString action;
    Kind kind = Kind::Press;
};

// The router's answer at once: taken (queued for typing), or refused with a reason for people
// ("no bridge is connected", "SimICPTILZ is not bound in the key file; did you mean SimICPTILS?").
struct ActionAnswer {
    bool accepted = false;
    QString reason;
};

// How a source hands a request on; the input channel connects it to the router.
using ActionHandler = std::function<ActionAnswer(const ActionRequest&)>;
// A source that goes away (a WebSocket closed, a bus client left) lets go of what it holds.
using ReleaseHandler = std::function<void(const QString& source)>;

} // namespace zavrix

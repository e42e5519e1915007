/*
 * Turns the requests of many sources into one stream of key commands and follows each until it is
 * answered. handle() gets a request resolved to key strokes, checks it against its source's limits
 * and puts it in m_queue; pump() moves the front command to m_inFlight and sends it, and
 * resultArrived() settles it and pumps again. A command's id ties it to its result, and a Down's
 * id stays in m_holds for the Up that ends it. When the link goes, connectionChanged() settles
 * what is left as not typed. Nothing here locks, so calls and link handlers must share one thread.
 */
#include "input/inputrouter.h"

#include "input/inputaction.h"

#include <algorithm>

namespace zavrix {

namespace {

const QString kNoBridge = QStringLiteral("no bridge is connected");

// "A", "A or B", "A, B or C".
QString alternatives(const QStringList& names) {
    // Also keeps an empty list away from back() below, which needs at least one name.
    if (names.size() < 2)
        return names.join(QString());
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" or ") +
           names.back();
}

// Ups are left out of the counts: they take no place in m_waiting and are neither typed, refused
// nor lost.
bool isPressOrDown(const mirror::InputCommand& command) {
    return command.action != mirror::KeyAction::Up;
}

} // namespace

InputRouter::InputRouter(InputRouterSettings settings, LineSink say)
    : m_settings(settings)
    , m_say(std::move(say)) {}

// The link is not owned, and its handlers capture this, so they are replaced by empty ones here.
// The link must still be alive at this point.
InputRouter::~InputRouter() {
    if (m_link) {
        m_link->onResult({});
        m_link->onConnection({});
    }
}

void InputRouter::setLink(KeyLink* link) {
    m_link = link;
    // Taken before the handlers are set, so that a bridge already connected is not announced as a
    // new arrival when the link next reports it.
    m_bridgeWasConnected = bridgeConnected();
    if (!m_link)
        return;
    m_link->onResult([this](const mirror::InputResult& result) { resultArrived(result); });
    m_link->onConnection([this](bool connected) { connectionChanged(connected); });
}

// Keys held at this moment are not touched: m_holds keeps command ids, not strokes, so a hold
// taken under the old bindings can still be let go.
void InputRouter::setBindings(KeyBindings bindings, bool keyFileRead) {
    m_bindings = std::move(bindings);
    m_keyFileRead = keyFileRead;
}

// Fills reason only when it returns nothing, and counts nothing itself; decide() passes the reason
// on to refuse(). A key given outright needs no key file, so it is settled before m_keyFileRead is
// looked at.
std::optional<InputRouter::Resolved> InputRouter::resolve(const QString& text,
                                                          QString& reason) const {
    const Parsed<InputAction> action = parseInputAction(text);
    if (!action) {
        reason = action.reason();
        return std::nullopt;
    }
    if (action->callback.isEmpty())
        return Resolved{action->strokes, actionText(*action)};
    if (!m_keyFileRead) {
        reason = QStringLiteral("%1 cannot be looked up: no key file is read (--keys FILE); a "
                                "key can be given outright (key:Ctrl+F1)")
                     .arg(action->callback);
        return std::nullopt;
    }
    const KeyBinding* binding = m_bindings.find(action->callback);
    if (!binding) {
        const QStringList near = m_bindings.nearest(action->callback);
        reason = QStringLiteral("%1 is not bound in the key file").arg(action->callback);
        if (!near.isEmpty())
            reason += QStringLiteral("; did you mean %1?").arg(alternatives(near));
        return std::nullopt;
    }
    // Lower case, so that a hold taken under one spelling is found again by a release that spells
    // the callback in another case.
    return Resolved{binding->strokes, binding->callback.toLower()};
}

// The refusals of decide() go through here, so that m_refused and the change signal stay in step
// with the answers.
ActionAnswer InputRouter::refuse(QString reason) {
    ++m_refused;
    changed();
    return {false, std::move(reason)};
}

ActionAnswer InputRouter::handle(const ActionRequest& request) {
    const ActionAnswer answer = decide(request);
    if (m_onHandled)
        m_onHandled(request, answer);
    return answer;
}

ActionAnswer InputRouter::decide(const ActionRequest& request) {
    QString reason;
    const std::optional<Resolved> resolved = resolve(request.action, reason);
    // A release comes before the checks below: it needs no binding, no bridge and no room in the
    // waiting count, so a source at its limit can still let go of a key.
    if (request.kind == ActionRequest::Kind::HoldUp) {
        // The hold is let go by what it was taken by, whatever the key file says now.
        QString holdKey;
        if (resolved)
            holdKey = resolved->holdKey;
        else if (const Parsed<InputAction> action = parseInputAction(request.action);
                 action && !action->callback.isEmpty())
            holdKey = action->callback.toLower();
        else
            return refuse(reason);
        auto holds = m_holds.find(request.source);
        if (holds == m_holds.end() || !holds->contains(holdKey))
            return refuse(QStringLiteral("%1 is not held").arg(request.action.trimmed()));
        // The Up repeats the id of its Down and carries no strokes, so the id alone says which
        // hold ends. Sources without holds are erased from m_holds.
        const std::uint32_t id = holds->take(holdKey);
        if (holds->isEmpty())
            m_holds.erase(holds);
        // Without a bridge there is nothing to let go: it let go of every key as it left.
        if (bridgeConnected())
            m_queue.push_back({{id, mirror::KeyAction::Up, 0, {}}, request.source});
        pump();
        return {true, {}};
    }
    if (!resolved)
        return refuse(reason);
    if (!bridgeConnected())
        return refuse(kNoBridge);
    // The count includes the command in flight, as finished() lowers it only once the result is
    // in. With maxWaiting at 100, the request that finds 100 unsettled is refused.
    if (m_waiting.value(request.source) >= m_settings.maxWaiting)
        return refuse(QStringLiteral("%1 actions of this source are waiting to be typed; try "
                                     "again when they are")
                          .arg(m_settings.maxWaiting));
    if (request.kind == ActionRequest::Kind::Press)
        return queue(request, mirror::KeyAction::Press, resolved->strokes, nextId());

    QHash<QString, std::uint32_t>& holds = m_holds[request.source];
    // A second down of a key already held (a bouncing switch) holds it on.
    if (holds.contains(resolved->holdKey))
        return {true, {}};
    if (holds.size() >= m_settings.maxWaiting) {
        if (holds.isEmpty())
            m_holds.remove(request.source);
        return refuse(
            QStringLiteral("this source holds %1 keys already").arg(m_settings.maxWaiting));
    }
    const std::uint32_t id = nextId();
    // Noted before the command is typed, so that a release coming right behind finds the hold and
    // queues its Up after the Down. If the Down fails, finished() takes the hold back.
    holds.insert(resolved->holdKey, id);
    return queue(request, mirror::KeyAction::Down, resolved->strokes, id);
}

// Being taken is not being typed: the outcome comes later, through resultArrived() or
// connectionChanged(), and shows in the counts.
ActionAnswer InputRouter::queue(const ActionRequest& request, mirror::KeyAction action,
                                std::vector<mirror::KeyStroke> strokes, std::uint32_t id) {
    // The clamp keeps the value within 16 bits whatever the settings say: 40 stays 40, 0 becomes 1
    // and 5000 becomes 1000.
    const auto holdMs = static_cast<std::uint16_t>(std::clamp(m_settings.pressMs, 1, 1000));
    m_queue.push_back({{id, action, holdMs, std::move(strokes)}, request.source});
    ++m_waiting[request.source];
    pump();
    return {true, {}};
}

// Presses and Downs of this source that still wait stay in the queue and are typed; the Ups go in
// behind them.
void InputRouter::releaseAll(const QString& source) {
    const auto holds = m_holds.find(source);
    if (holds == m_holds.end())
        return;
    // In the order they were taken.
    std::vector<std::uint32_t> ids(holds->begin(), holds->end());
    // The hash has no order of its own, but ids rise with each command, so 12, 7, 9 are let go as
    // 7, 9, 12.
    std::sort(ids.begin(), ids.end());
    m_holds.erase(holds);
    if (!bridgeConnected())
        return;
    for (const std::uint32_t id : ids)
        m_queue.push_back({{id, mirror::KeyAction::Up, 0, {}}, source});
    pump();
}

void InputRouter::pump() {
    while (!m_inFlight && !m_queue.empty()) {
        if (!bridgeConnected()) {
            connectionChanged(false);
            return;
        }
        // Set before send(), so that a result or a lost connection reported during the call
        // already finds the command in flight.
        m_inFlight = std::move(m_queue.front());
        m_queue.pop_front();
        // A failed send is treated as the bridge leaving: this command and the whole queue are
        // settled as not typed.
        if (!m_link->send(m_inFlight->command)) {
            connectionChanged(false);
            return;
        }
    }
}

// Settles one command's counts and must run once for each Press or Down taken, or its source would
// keep a place in m_waiting for good.
void InputRouter::finished(const Pending& pending, bool typed) {
    if (!isPressOrDown(pending.command))
        return;
    if (typed)
        ++m_typed;
    else
        ++m_refused;
    const auto waiting = m_waiting.find(pending.source);
    if (waiting != m_waiting.end() && --*waiting <= 0)
        m_waiting.erase(waiting);
    // A hold the bridge did not press is not held.
    if (!typed && pending.command.action == mirror::KeyAction::Down)
        dropHold(pending.command.id);
}

// Only the id is known here, so all sources are searched. The return right after the erase
// matters, as the loops' iterators must not be used past it.
void InputRouter::dropHold(std::uint32_t id) {
    for (auto source = m_holds.begin(); source != m_holds.end(); ++source) {
        for (auto hold = source->begin(); hold != source->end(); ++hold) {
            if (hold.value() != id)
                continue;
            source->erase(hold);
            if (source->isEmpty())
                m_holds.erase(source);
            return;
        }
    }
}

void InputRouter::resultArrived(const mirror::InputResult& result) {
    if (m_inFlight && m_inFlight->command.id == result.id) {
        const Pending done = std::move(*m_inFlight);
        // Cleared before finished() and changed(), so that a request made from the change handler
        // can be sent at once instead of waiting behind a command already answered.
        m_inFlight.reset();
        finished(done, result.outcome == mirror::InputOutcome::Typed);
        changed();
        pump();
        return;
    }
    // A held key the bridge let go of by itself (held past its longest hold).
    if (result.outcome == mirror::InputOutcome::Released)
        dropHold(result.id);
}

// Reached from the link's handler and from pump(). With a press in flight and two presses and an
// Up queued, a loss reports 3 actions: the Up is not counted.
void InputRouter::connectionChanged(bool connected) {
    if (!connected) {
        // The bridge let go of every key as the link went; what waited is not typed.
        std::size_t lost = 0;
        if (m_inFlight) {
            lost += isPressOrDown(m_inFlight->command) ? 1 : 0;
            finished(*m_inFlight, false);
            m_inFlight.reset();
        }
        while (!m_queue.empty()) {
            lost += isPressOrDown(m_queue.front().command) ? 1 : 0;
            finished(m_queue.front(), false);
            m_queue.pop_front();
        }
        m_holds.clear();
        m_waiting.clear();
        if (lost > 0 && m_say)
            m_say(QStringLiteral("input: %1 actions not typed: the bridge left").arg(lost));
    }
    // Compared with the last known state before it is overwritten, so a repeated "connected" does
    // not call m_onBridgeConnected again.
    const bool arrived = connected && !m_bridgeWasConnected;
    m_bridgeWasConnected = connected;
    changed();
    if (connected)
        pump();
    if (arrived && m_onBridgeConnected)
        m_onBridgeConnected();
}

void InputRouter::changed() {
    if (m_onChange)
        m_onChange();
}

// Ids start at 1 and wrap from 0xFFFFFFFF to 1.
std::uint32_t InputRouter::nextId() {
    // 0 is no command.
    if (++m_lastId == 0)
        ++m_lastId;
    return m_lastId;
}

} // namespace zavrix

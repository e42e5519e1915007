/*
 * Turns queued key commands into key events, driven by a clock the caller passes in. A command
 * leaves the queue, becomes the one under way and goes through its strokes, each pressed and later
 * released; a Down leaves its last stroke in the held list until an Up with the same id or the
 * longest hold ends it. Presses and releases go through one count per key, so overlapping commands
 * can share a key. Results gather in a list until the caller takes them.
 */
#include "core/inputplayer.h"

#include <algorithm>

namespace zavrix::mirror {
namespace {

// The left-hand modifier keys, as DirectInput numbers them (DIK_LCONTROL, DIK_LSHIFT, DIK_LMENU),
// pressed in this order and released the other way round.
constexpr std::pair<std::uint8_t, std::uint8_t> kModifierKeys[] = {
    {kModCtrl, 0x1D}, {kModShift, 0x2A}, {kModAlt, 0x38}};

// 0xC8 becomes 0x48 with the extended flag; 0x1D stays as it is.
KeyEvent eventFor(std::uint8_t code, bool down) {
    return code >= 0x80 ? KeyEvent{static_cast<std::uint8_t>(code - 0x80), true, down}
                        : KeyEvent{code, false, down};
}

} // namespace

void InputPlayer::acquire(std::uint8_t code, std::vector<KeyEvent>& events) {
    // A new entry starts at zero, so only the first holder sends a down event; a second just
    // raises the count to 2.
    if (m_pressed[code]++ == 0)
        events.push_back(eventFor(code, true));
}

void InputPlayer::letGo(std::uint8_t code, std::vector<KeyEvent>& events) {
    const auto found = m_pressed.find(code);
    if (found == m_pressed.end())
        return;
    if (--found->second == 0) {
        // The entry has to go at zero: holding() and releaseAll() take every entry for a key that
        // is down.
        m_pressed.erase(found);
        events.push_back(eventFor(code, false));
    }
}

void InputPlayer::press(const KeyStroke& stroke, std::vector<KeyEvent>& events) {
    for (const auto& [bit, code] : kModifierKeys)
        if (stroke.modifiers & bit)
            acquire(code, events);
    acquire(stroke.scanCode, events);
}

// Undoes one press() of the same stroke; called twice, it could let up a key another command still
// holds.
void InputPlayer::release(const KeyStroke& stroke, std::vector<KeyEvent>& events) {
    letGo(stroke.scanCode, events);
    for (auto it = std::rbegin(kModifierKeys); it != std::rend(kModifierKeys); ++it)
        if (stroke.modifiers & it->first)
            letGo(it->second, events);
}

void InputPlayer::result(std::uint32_t id, InputOutcome outcome, std::string reason) {
    m_results.push_back({id, outcome, std::move(reason)});
}

void InputPlayer::finish(InputOutcome outcome, std::string reason) {
    // The id is read before the reset, which destroys the command that beginStroke() still has
    // references to; hence its return right after each finish().
    result(m_current->command.id, outcome, std::move(reason));
    m_current.reset();
}

bool InputPlayer::beginStroke(std::int64_t nowMs) {
    Current& current = *m_current;
    const InputCommand& command = current.command;
    if (current.stroke >= command.strokes.size()) {
        finish(InputOutcome::Typed, {});
        return false;
    }
    // Asked before each stroke, so a combination can end here with its first stroke already typed.
    if (!m_output.simulatorInFront()) {
        ++m_notInFront;
        finish(InputOutcome::NotInFront, kNotInFrontReason);
        return false;
    }
    const KeyStroke& stroke = command.strokes[current.stroke];
    m_events.clear();
    press(stroke, m_events);
    if (std::string refused = m_output.type(m_events); !refused.empty()) {
        // What may have gone down goes up again; nothing stays held.
        m_events.clear();
        // This also takes back the counts press() raised; a key another command holds gets no up
        // event.
        release(stroke, m_events);
        m_output.type(m_events);
        finish(InputOutcome::Failed, std::move(refused));
        return false;
    }
    const bool last = current.stroke + 1 == command.strokes.size();
    // Only the last stroke of a Down stays held; an earlier one is timed and released like a
    // Press.
    if (command.action == KeyAction::Down && last) {
        m_held.push_back({command.id, stroke, nowMs});
        finish(InputOutcome::Typed, {});
        return false;
    }
    current.down = true;
    // With a limit of 10000, a holdMs of 12000 ends after 10000 ms.
    current.upAtMs = nowMs + std::min<std::int64_t>(command.holdMs, m_maxHoldMs);
    return true;
}

void InputPlayer::upNow(const Held& held) {
    m_events.clear();
    release(held.stroke, m_events);
    if (!m_events.empty())
        m_output.type(m_events);
}

// Runs until a stroke still has time to go or the queue is empty, so one call can finish several
// commands: with holdMs 0 a stroke goes down and up at the same nowMs.
std::int64_t InputPlayer::advance(std::int64_t nowMs) {
    // No key stays down past the longest hold.
    for (auto it = m_held.begin(); it != m_held.end();) {
        // With a limit of 10000, a key held since 5000 stays down at 14999 and goes up at 15000.
        if (nowMs - it->sinceMs < m_maxHoldMs) {
            ++it;
            continue;
        }
        upNow(*it);
        result(it->id, InputOutcome::Released,
               "held longer than " + std::to_string(m_maxHoldMs) + " ms");
        it = m_held.erase(it);
    }
    while (true) {
        if (m_current && m_current->down) {
            if (nowMs < m_current->upAtMs)
                break;
            m_events.clear();
            release(m_current->command.strokes[m_current->stroke], m_events);
            m_output.type(m_events);
            m_current->down = false;
            ++m_current->stroke;
            beginStroke(nowMs);
            continue;
        }
        if (m_current) {
            beginStroke(nowMs);
            continue;
        }
        if (m_queue.empty())
            break;
        InputCommand command = std::move(m_queue.front());
        m_queue.pop_front();
        if (command.action == KeyAction::Up) {
            const auto held = std::find_if(m_held.begin(), m_held.end(),
                                           [&](const Held& h) { return h.id == command.id; });
            // Also the case when the longest hold has already let the key go.
            if (held == m_held.end()) {
                result(command.id, InputOutcome::Failed, "no key is held for this command");
                continue;
            }
            upNow(*held);
            m_held.erase(held);
            result(command.id, InputOutcome::Typed, {});
            continue;
        }
        m_current = Current{std::move(command)};
        beginStroke(nowMs);
    }
    std::int64_t next = -1;
    const auto sooner = [&](std::int64_t at) {
        // An overdue step gives 0, since a negative wait would read as nothing to do.
        const std::int64_t wait = std::max<std::int64_t>(0, at - nowMs);
        next = next < 0 ? wait : std::min(next, wait);
    };
    if (m_current && m_current->down)
        sooner(m_current->upAtMs);
    for (const Held& held : m_held)
        sooner(held.sinceMs + m_maxHoldMs);
    return next;
}

// Commands still in the queue are dropped without a result.
std::size_t InputPlayer::releaseAll(const std::string& why) {
    if (m_current)
        finish(InputOutcome::Released, why);
    for (const Held& held : m_held)
        result(held.id, InputOutcome::Released, why);
    m_held.clear();
    m_queue.clear();
    // The keys first, then the modifiers, as a hand lets go.
    m_events.clear();
    const auto isModifier = [](std::uint8_t code) {
        return std::any_of(std::begin(kModifierKeys), std::end(kModifierKeys),
                           [&](const auto& key) { return key.second == code; });
    };
    // One up event per key, whatever its count.
    for (const bool modifiers : {false, true})
        for (const auto& [code, count] : m_pressed)
            if (isModifier(code) == modifiers)
                m_events.push_back(eventFor(code, false));
    m_pressed.clear();
    if (!m_events.empty())
        m_output.type(m_events);
    return m_events.size();
}

} // namespace zavrix::mirror

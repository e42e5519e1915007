#pragma once

// Types key commands on the simulator's side, in order and on time, as a pure state machine:
// commands and the time in, key events out through KeyOutput, and the time of the next step.
// It keeps every key it pressed counted, so that a key two commands hold goes up only when
// both let go, and so that it can let go of all of them at once.

#include "core/inputcommands.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zavrix::mirror {

// One key going down or up, as the system's keyboard input takes it: a scan code of set 1
// with the extended flag (the key file's codes from 0x80 up are code - 0x80, extended).
struct KeyEvent {
    std::uint8_t scanCode = 0;
    bool extended = false;
    bool down = true;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Where the keys go: SendInput on Windows, a recorder in tests.
class KeyOutput {
public:
    virtual ~KeyOutput() = default;
    // Whether the simulator's window is in front: nothing is typed into any other.
    virtual bool simulatorInFront() = 0;
    // Types events at once, in order. Empty when the system took them all, else why not.
    virtual std::string type(std::span<const KeyEvent> events) = 0;
};

inline constexpr const char* kNotInFrontReason = "the simulator is not in front";
inline constexpr std::int64_t kDefaultMaxHoldMs = 10000;

class InputPlayer {
public:
    // maxHoldMs: no key stays down longer (a Down whose Up never comes, a Press held long).
    InputPlayer(KeyOutput& output, std::int64_t maxHoldMs = kDefaultMaxHoldMs)
        : m_output(output)
        , m_maxHoldMs(maxHoldMs) {}

    // Queued behind what waits.
    void take(InputCommand command) { m_queue.push_back(std::move(command)); }
    // Does what is due by nowMs. Milliseconds until the next step; -1: nothing to do.
    std::int64_t advance(std::int64_t nowMs);
    std::vector<InputResult> takeResults() { return std::exchange(m_results, {}); }
    // Lets go of every key held and forgets what waits (the link dropped, the bridge stops):
    // Released, with why, for the command under way and each key held. The number of keys
    // that went up.
    std::size_t releaseAll(const std::string& why);
    // Commands dropped since the start because the simulator was not in front.
    std::uint64_t notInFront() const { return m_notInFront; }
    bool holding() const { return !m_pressed.empty(); }

private:
    struct Current {
        InputCommand command;
        std::size_t stroke = 0;
        bool down = false; // the stroke's keys are down until upAtMs
        std::int64_t upAtMs = 0;
    };
    struct Held {
        std::uint32_t id = 0;
        KeyStroke stroke;
        std::int64_t sinceMs = 0;
    };

    // Appends the events that press (or release) stroke, counted.
    void press(const KeyStroke& stroke, std::vector<KeyEvent>& events);
    void release(const KeyStroke& stroke, std::vector<KeyEvent>& events);
    void acquire(std::uint8_t code, std::vector<KeyEvent>& events);
    void letGo(std::uint8_t code, std::vector<KeyEvent>& events);
    // The next stroke of the command under way; false when it ended (a result is written).
    bool beginStroke(std::int64_t nowMs);
    void finish(InputOutcome outcome, std::string reason);
    void upNow(const Held& held);
    void result(std::uint32_t id, InputOutcome outcome, std::string reason);

    KeyOutput& m_output;
    std::int64_t m_maxHoldMs;
    std::deque<InputCommand> m_queue;
    std::optional<Current> m_current;
    std::vector<Held> m_held;
    // How many presses hold each key down, by the key file's code (extended from 0x80).
    std::map<std::uint8_t, int> m_pressed;
    std::vector<InputResult> m_results;
    std::vector<KeyEvent> m_events;
    std::uint64_t m_notInFront = 0;
};

} // namespace zavrix::mirror

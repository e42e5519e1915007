#pragma once

// What the server asks the simulator's side to type, and what that side answers: the payloads
// of the input link between zavrix-server (--input-listen) and zavrix-bridge.exe (--input).
// Plain C++20 without Qt or any system header, like the rest of the mirror's core, so that g++
// and mingw-w64 both compile it. The link itself is the mirror's authenticated session (HMAC
// per message, sequence numbers, the receiving end's nonce).

#include <cstdint>
#include <string>
#include <vector>

namespace zavrix::mirror {

// Modifier bits as the simulator's key file writes them.
inline constexpr std::uint8_t kModShift = 1;
inline constexpr std::uint8_t kModCtrl = 2;
inline constexpr std::uint8_t kModAlt = 4;

// One key as DirectInput numbers it (DIK_*), with the modifiers held around it. Codes from 0x80
// up are extended keys (arrows, Home, Insert, the right Ctrl ...): typed as code - 0x80 with
// the extended flag, as the key file's own numbering means.
struct KeyStroke {
    std::uint8_t scanCode = 0;
    std::uint8_t modifiers = 0;
    friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

enum class KeyAction : std::uint8_t {
    Press = 1, // every stroke in order: modifiers down, key down, held holdMs, key up, modifiers up
    Down = 2,  // the last stroke held down (the ones before it pressed) until an Up of the same id
    Up = 3,    // releases what the Down of this id holds
};

struct InputCommand {
    std::uint32_t id = 0; // the server's number for it; an Up names its Down's id
    KeyAction action = KeyAction::Press;
    std::uint16_t holdMs = 40;      // Press: how long each key is held
    std::vector<KeyStroke> strokes; // one, or two for a combination (the first typed first)
    friend bool operator==(const InputCommand&, const InputCommand&) = default;
};

enum class InputOutcome : std::uint8_t {
    Typed = 1,
    NotInFront = 2, // the simulator's window was not in front: nothing was typed
    Failed = 3,     // the system refused the input (reason says how)
    Released = 4,   // a held key let go by the bridge itself (link lost, max hold, stop)
};

struct InputResult {
    std::uint32_t id = 0;
    InputOutcome outcome = InputOutcome::Typed;
    std::string reason; // for people; empty when typed
    friend bool operator==(const InputResult&, const InputResult&) = default;
};

} // namespace zavrix::mirror

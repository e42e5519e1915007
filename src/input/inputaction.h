#pragma once

#include "common/parsed.h"
#include "core/inputcommands.h"

#include <QString>

#include <vector>

namespace zavrix {

// What a source asks to have typed: a callback of the simulator's key file ("SimICPTILS"),
// resolved through the file when it is typed, or a key given outright ("key:Ctrl+Shift+F1").
struct InputAction {
    QString callback;                       // empty for a key given outright
    std::vector<mirror::KeyStroke> strokes; // a key given outright: its one stroke
    friend bool operator==(const InputAction&, const InputAction&) = default;
};

// Longest callback name taken: the simulator's own are well under 64 characters.
inline constexpr qsizetype kMaxCallbackLength = 100;

// Reads an action as a source wrote it. A key is "key:" and MODS+KEY: the modifiers Shift,
// Ctrl and Alt, each once, then one key name of keyNames(); names and "key:" in any case.
// A callback is letters, digits and "_", as the key file writes them.
Parsed<InputAction> parseInputAction(const QString& text);

// The action in one spelling ("key:Shift+Ctrl+F1" whatever order and case it was written in):
// what the router knows a held key by.
QString actionText(const InputAction& action);
// A stroke as people read it: "Ctrl+Shift+F1", "Up", "0x70".
QString strokeText(const mirror::KeyStroke& stroke);

} // namespace zavrix

#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <span>

namespace zavrix {

// One key as the simulator's key file and DirectInput number it (DIK_*). Codes from 0x80 up
// are extended keys (the arrows, Home, the right Ctrl ...).
struct KeyName {
    const char* name;    // as actions and the docs write it: "F1", "PgUp", "NumpadEnter"
    std::uint8_t code;   // DirectInput scan code
    const char* aliases; // DirectInput's own spellings where they differ, space-separated
};

// The one table of key names: docs/input.md lists it (and the test input.KeyNames checks it).
std::span<const KeyName> keyNames();

// The scan code a name (or an alias) stands for, in any case; nullopt for no key.
std::optional<std::uint8_t> scanCodeOfKey(QStringView name);
// The table's name for a code; "0x70" for a code without one (a key file may bind any code).
QString keyNameOfCode(std::uint8_t code);

} // namespace zavrix

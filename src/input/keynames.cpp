/*
 * Translates between key names and one-byte DirectInput scan codes over a single constant table.
 * Both lookups walk the rows from the top and return at the first match, so a name, alias or code
 * entered twice would resolve to its earlier row. Name to code ignores case and tries aliases too;
 * code to name gives the primary name, or a hex text when the table has no row.
 */
#include "input/keynames.h"

#include <array>

namespace zavrix {

namespace {

// DirectInput's numbering (DIK_* of dinput.h), in its order.
constexpr std::array kKeys = std::to_array<KeyName>({
    {"Escape", 0x01, "Esc"},
    {"1", 0x02, ""},
    {"2", 0x03, ""},
    {"3", 0x04, ""},
    {"4", 0x05, ""},
    {"5", 0x06, ""},
    {"6", 0x07, ""},
    {"7", 0x08, ""},
    {"8", 0x09, ""},
    {"9", 0x0A, ""},
    {"0", 0x0B, ""},
    {"Minus", 0x0C, ""},
    {"Equals", 0x0D, ""},
    {"Backspace", 0x0E, "Back"},
    {"Tab", 0x0F, ""},
    {"Q", 0x10, ""},
    {"W", 0x11, ""},
    {"E", 0x12, ""},
    {"R", 0x13, ""},
    {"T", 0x14, ""},
    {"Y", 0x15, ""},
    {"U", 0x16, ""},
    {"I", 0x17, ""},
    {"O", 0x18, ""},
    {"P", 0x19, ""},
    {"LBracket", 0x1A, ""},
    {"RBracket", 0x1B, ""},
    {"Enter", 0x1C, "Return"},
    {"LCtrl", 0x1D, "LControl"},
    {"A", 0x1E, ""},
    {"S", 0x1F, ""},
    {"D", 0x20, ""},
    {"F", 0x21, ""},
    {"G", 0x22, ""},
    {"H", 0x23, ""},
    {"J", 0x24, ""},
    {"K", 0x25, ""},
    {"L", 0x26, ""},
    {"Semicolon", 0x27, ""},
    {"Apostrophe", 0x28, ""},
    {"Grave", 0x29, ""},
    {"LShift", 0x2A, ""},
    {"Backslash", 0x2B, ""},
    {"Z", 0x2C, ""},
    {"X", 0x2D, ""},
    {"C", 0x2E, ""},
    {"V", 0x2F, ""},
    {"B", 0x30, ""},
    {"N", 0x31, ""},
    {"M", 0x32, ""},
    {"Comma", 0x33, ""},
    {"Period", 0x34, ""},
    {"Slash", 0x35, ""},
    {"RShift", 0x36, ""},
    {"NumpadMultiply", 0x37, "Multiply"},
    {"LAlt", 0x38, "LMenu"},
    {"Space", 0x39, ""},
    {"CapsLock", 0x3A, "Capital"},
    {"F1", 0x3B, ""},
    {"F2", 0x3C, ""},
    {"F3", 0x3D, ""},
    {"F4", 0x3E, ""},
    {"F5", 0x3F, ""},
    {"F6", 0x40, ""},
    {"F7", 0x41, ""},
    {"F8", 0x42, ""},
    {"F9", 0x43, ""},
    {"F10", 0x44, ""},
    {"NumLock", 0x45, ""},
    {"ScrollLock", 0x46, "Scroll"},
    {"Numpad7", 0x47, ""},
    {"Numpad8", 0x48, ""},
    {"Numpad9", 0x49, ""},
    {"NumpadMinus", 0x4A, "Subtract"},
    {"Numpad4", 0x4B, ""},
    {"Numpad5", 0x4C, ""},
    {"Numpad6", 0x4D, ""},
    {"NumpadPlus", 0x4E, "Add"},
    {"Numpad1", 0x4F, ""},
    {"Numpad2", 0x50, ""},
    {"Numpad3", 0x51, ""},
    {"Numpad0", 0x52, ""},
    {"NumpadDecimal", 0x53, "Decimal"},
    {"OEM102", 0x56, "OEM_102"},
    {"F11", 0x57, ""},
    {"F12", 0x58, ""},
    {"F13", 0x64, ""},
    {"F14", 0x65, ""},
    {"F15", 0x66, ""},
    {"NumpadEquals", 0x8D, ""},
    {"NumpadEnter", 0x9C, ""},
    {"RCtrl", 0x9D, "RControl"},
    {"NumpadComma", 0xB3, ""},
    {"NumpadDivide", 0xB5, "Divide"},
    {"SysRq", 0xB7, "PrintScreen"},
    {"RAlt", 0xB8, "RMenu"},
    {"Pause", 0xC5, ""},
    {"Home", 0xC7, ""},
    {"Up", 0xC8, ""},
    {"PgUp", 0xC9, "Prior"},
    {"Left", 0xCB, ""},
    {"Right", 0xCD, ""},
    {"End", 0xCF, ""},
    {"Down", 0xD0, ""},
    {"PgDn", 0xD1, "Next"},
    {"Insert", 0xD2, ""},
    {"Delete", 0xD3, ""},
    {"LWin", 0xDB, ""},
    {"RWin", 0xDC, ""},
    {"Apps", 0xDD, ""},
});

// Folds case, so "pgup" equals "PgUp"; the whole text must match, and surrounding blanks are not
// trimmed.
bool sameName(QStringView given, QLatin1StringView name) {
    return given.compare(name, Qt::CaseInsensitive) == 0;
}

} // namespace

// A view of the static table, not a copy: it stays valid for as long as the program runs.
std::span<const KeyName> keyNames() {
    return kKeys;
}

// "return" fails against the name "Enter" but matches that row's alias, giving 0x1C. An empty name
// gives nullopt, as no row has an empty name or yields an empty alias.
std::optional<std::uint8_t> scanCodeOfKey(QStringView name) {
    for (const KeyName& key : kKeys) {
        if (sameName(name, QLatin1StringView(key.name)))
            return key.code;
        // Skipping empty parts makes a row with "" as its aliases yield none; otherwise an empty
        // name would match the first such row.
        for (const QLatin1StringView alias :
             QLatin1StringView(key.aliases).tokenize(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (sameName(name, alias))
                return key.code;
        }
    }
    // The hex text that keyNameOfCode() makes for an unlisted code is no name in the table, so it
    // ends here too.
    return std::nullopt;
}

// Aliases are not given back: 0xC9 becomes "PgUp", not "Prior".
QString keyNameOfCode(std::uint8_t code) {
    for (const KeyName& key : kKeys) {
        if (key.code == code)
            return QString::fromLatin1(key.name);
    }
    // Upper case and padding apply to the digits before the prefix is joined on, so the x stays
    // small: 0 gives "0x00" and 0xED gives "0xED".
    return QStringLiteral("0x") +
           QString::number(code, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

} // namespace zavrix

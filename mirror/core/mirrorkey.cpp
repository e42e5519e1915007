/*
 * Turns 64 hexadecimal characters into the 32 key bytes. The length is checked before any digit,
 * so both indexes of each pair stay in range, and a failed check returns a reason in place of the
 * key.
 */
#include "mirrorkey.h"

namespace zavrix::mirror {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::variant<Key, std::string> parseKey(std::string_view text) {
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with('\n'))
        text.remove_suffix(1);
    if (text.size() != 64)
        return std::string("a key is 64 hexadecimal characters (32 bytes), this one has ") +
               std::to_string(text.size());
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        // Positions are told counting from 1: at i = 3 a bad high digit is character 7, a bad low
        // digit character 8.
        if (high < 0 || low < 0)
            return "a key has only hexadecimal characters (0-9, a-f), character " +
                   std::to_string(high < 0 ? 2 * i + 1 : 2 * i + 2) + " is not one";
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

} // namespace zavrix::mirror

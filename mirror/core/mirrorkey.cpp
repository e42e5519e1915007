/*
 * Turns key text into 32 bytes, from a file or from text handed in. readKey() settles on one
 * source, notes its name in where, and passes the text to parseKey(), whose reason it then
 * prefixes with that name. A file that fails its checks ends the attempt: there is no falling back
 * to keyText.
 */
#include "core/mirrorkey.h"

#include <cstdio>

namespace zavrix::mirror {
namespace {

// Returns -1 for a non-digit, which parseKey() tests before it shifts: a negative value must not
// reach the key bytes.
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

Result<Key> parseKey(std::string_view text) {
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with('\n'))
        text.remove_suffix(1);
    if (text.size() != 64)
        return Result<Key>::failure("a key is 64 hexadecimal characters (32 bytes), this one has " +
                                    std::to_string(text.size()));
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return Result<Key>::failure(
                "a key has only hexadecimal characters (0-9, a-f), character " +
                std::to_string(high < 0 ? 2 * i + 1 : 2 * i + 2) + " is not one");
        // "a7" gives 10 << 4 | 7 = 167. Positions in the reason above count from 1: a bad low
        // digit at i = 3 is character 8.
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

Result<std::optional<Key>> readKey(const std::string& keyFile, const char* keyText) {
    using Read = Result<std::optional<Key>>;
    std::string text;
    std::string where;
    if (!keyFile.empty()) {
        Result<KeyFileContent> content = readKeyFileContent(keyFile, kMaxKeyFileBytes);
        if (!content)
            return Read::failure("cannot read the key file " + keyFile + ": " + content.reason());
        // As ssh refuses a private key others can read: group or others reading or writing.
        if (content->mode && (*content->mode & 066u) != 0) {
            // The mask 07777 leaves at most four octal digits, so the text and its terminator fit.
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", *content->mode & 07777u);
            return Read::failure("the key file " + keyFile + " is open to other users (mode " +
                                 mode + "), who could read the key and forge messages; chmod 600 " +
                                 keyFile + " makes it yours alone");
        }
        text = std::move(content->text);
        where = "the key file " + keyFile;
    } else if (keyText) {
        text = keyText;
        where = kKeyEnvironmentVariable;
    } else {
        // No key at all is a success holding nullopt, so callers must tell it apart from a
        // failure.
        return std::optional<Key>();
    }
    const Result<Key> key = parseKey(text);
    if (!key)
        return Read::failure(where + ": " + key.reason());
    return std::optional<Key>(*key);
}

} // namespace zavrix::mirror

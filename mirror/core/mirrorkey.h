#pragma once

// The pre-shared key: 32 random bytes written as 64 hexadecimal characters, as a key file holds
// them or ZAVRIX_MIRROR_KEY carries them.

#include "common/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zavrix::mirror {

using Key = std::array<std::uint8_t, 32>;

inline constexpr const char* kKeyEnvironmentVariable = "ZAVRIX_MIRROR_KEY";

// The key in text: exactly 64 hexadecimal digits, either case, with one line end ("\n" or
// "\r\n") allowed after them. Otherwise the reason, which never repeats the text (it may be
// most of a secret).
Result<Key> parseKey(std::string_view text);

// The key from keyFile, else (keyFile empty) from keyText, the value of ZAVRIX_MIRROR_KEY (null:
// unset); nullopt when neither is given. The reason names where the key came from. A key file
// is taken only when it is a regular file (a link to one is followed) of at most
// kMaxKeyFileBytes and, where the platform has permission bits, neither its group nor others
// may read or write it: they could read the key and forge messages. The reason for that names
// the chmod that mends it.
Result<std::optional<Key>> readKey(const std::string& keyFile, const char* keyText);

// A key file holds 64 characters and a line end; anything far larger is another file given by
// mistake, and is not read into memory.
inline constexpr std::size_t kMaxKeyFileBytes = 4096;

// What the platform found in a key file.
struct KeyFileContent {
    std::string text;
    // The permission bits (POSIX); nullopt where the platform has none (Windows, whose ACLs
    // say who may read a file).
    std::optional<unsigned> mode;
};

// The platform's reading of a key file (mirror/linux/keyfile.cpp, bridge/src/keyfile.cpp): only
// a regular file of at most maxBytes, without ever waiting (a FIFO or a device at the name is
// refused at once, never opened for a read that blocks). The reason says what is there
// instead, without the file's name.
Result<KeyFileContent> readKeyFileContent(const std::string& path, std::size_t maxBytes);

// Without a key both ends authenticate with this all-zero one: the format stays the same, and a
// receiver that has a key refuses a sender that has none.
inline constexpr Key kNoKey{};

} // namespace zavrix::mirror

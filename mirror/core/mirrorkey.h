#pragma once

// The pre-shared key: 32 random bytes written as 64 hexadecimal characters, as a key file holds
// them or ZAVRIX_MIRROR_KEY carries them.

#include "common/result.h"

#include <array>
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
// unset); nullopt when neither is given. The reason names where the key came from.
Result<std::optional<Key>> readKey(const std::string& keyFile, const char* keyText);

// Without a key both ends authenticate with this all-zero one: the format stays the same, and a
// receiver that has a key refuses a sender that has none.
inline constexpr Key kNoKey{};

} // namespace zavrix::mirror

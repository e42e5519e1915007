#pragma once

// The input link's key on one PC. The link is always authenticated: it types into the
// simulator. Given no key (--key-file, --mirror-key-file, ZAVRIX_MIRROR_KEY), the server and
// the bridge beside it share the file <config>/zavrix/input.key, which whichever comes first
// makes with a fresh random key, readable by its owner alone.

#include "core/mirrorkey.h"

#include "common/result.h"

#include <functional>
#include <string>

namespace zavrix::mirror {

inline constexpr const char* kInputKeyFileName = "input.key";

// The Linux path of the shared key: $XDG_CONFIG_HOME/zavrix/input.key when that is set and
// absolute, else $HOME/.config/zavrix/input.key; empty when neither is known.
std::string defaultInputKeyPath(const char* configHome, const char* home);

// A key as a key file holds it: 64 lower-case hexadecimal characters and a line end.
std::string keyFileText(const Key& key);

// The platform's part: makes the file at path holding text, readable and writable by its owner
// alone, only when nothing is at path yet (and then whole or not at all, so that two ends
// starting at once agree on one key), with its missing folders. Accepted also when something
// was there already.
using KeyFileMaker = std::function<Verdict(const std::string& path, const std::string& text)>;

// The key in the file at path, which make first makes with fresh when it is missing.
Result<Key> sharedInputKey(const std::string& path, const Key& fresh, const KeyFileMaker& make);

} // namespace zavrix::mirror

#pragma once

// The bridge's side of the one-PC key (core/inputkey.h): input.key in the Linux user's config
// folder, reached through Wine.

#include "core/inputkey.h"
#include "src/winehost.h"

#include "common/result.h"

#include <string>

namespace zavrix::bridge {

// The Windows path of <config>/zavrix/input.key under Wine: the Linux folder from
// XDG_CONFIG_HOME or HOME, which Wine passes on from the Linux environment, turned into a
// Windows path by Wine itself (Z:\home\USER\.config\zavrix\input.key, or a \\?\unix path in a
// prefix without a Z: drive). The reason when it cannot be found.
Result<std::string> sharedInputKeyPath(const WineHost& wine);

// Makes the file as core/inputkey.h asks, under Wine: under a temporary name, readable and
// writable by its owner alone (a security descriptor Wine turns into mode 600), then linked to
// its own name, which never replaces a file another end made meanwhile.
Verdict makeKeyFile(const std::string& path, const std::string& text);

// 32 random bytes from the system.
mirror::Key freshKey();

} // namespace zavrix::bridge

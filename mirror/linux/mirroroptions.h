#pragma once

// zavrix-mirror's command line.

#include "mirrorkey.h"
#include "mirrorreceiver.h"
#include "mirrorsender.h"

#include <string>
#include <variant>
#include <vector>

namespace zavrix::mirror {

struct MirrorOptions {
    enum class Mode { Send, Receive } mode = Mode::Send;
    SenderConfig send;
    ReceiverConfig receive;
    std::string keyFile; // empty: ZAVRIX_MIRROR_KEY, else none
    bool help = false;
    bool version = false;
};

struct MirrorOptionsError {
    std::string message;
};

// args without the program name.
std::variant<MirrorOptions, MirrorOptionsError>
parseMirrorOptions(const std::vector<std::string>& args);

// The key from the file (or, without one, keyText from ZAVRIX_MIRROR_KEY; null: unset).
// nullopt key and empty error: no key at all.
struct KeyLookup {
    std::optional<Key> key;
    std::string error;
};
KeyLookup readKey(const std::string& keyFile, const char* keyText);

std::string mirrorHelpText();

} // namespace zavrix::mirror

#pragma once

#include "server/optionrow.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace zavrix {

// Where the link toward zavrix-bridge.exe --input listens: an address (empty: loopback with
// the one-PC key, every address with a key given) and a port.
struct InputListen {
    QString host;
    std::uint16_t port = 41002;
    friend bool operator==(const InputListen&, const InputListen&) = default;
};

// The input channel's start options (--keys, --input-press-ms, --input-listen).
struct InputOptions {
    std::optional<QString> keysFile; // absolute
    int pressMs = 40;                // how long a press holds its key down
    bool pressMsGiven = false;
    std::optional<InputListen> listen;
    // --mirror-key-file: the link uses the mirror's key; without it, ZAVRIX_MIRROR_KEY, else the
    // one-PC input.key.
    std::optional<QString> linkKeyFile;

    // The channel is asked for by the key file or the link.
    bool asked() const { return keysFile || listen; }
};

std::vector<OptionRow<InputOptions>> inputOptionRows();

// How the options fit together, once the settings file and the command line are both read.
Checked checkInputOptions(const InputOptions& options);

} // namespace zavrix

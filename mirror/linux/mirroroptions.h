#pragma once

// zavrix-mirror's command line.

#include "linux/mirrorreceiver.h"
#include "linux/mirrorsender.h"

#include "common/result.h"

#include <string>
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

// args without the program name. The reason names the option it is about.
Result<MirrorOptions> parseMirrorOptions(const std::vector<std::string>& args);

std::string mirrorHelpText();

} // namespace zavrix::mirror

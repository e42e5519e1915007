#pragma once

#include "server/optionrow.h"

#include <vector>

namespace zavrix {

// The announcer's start options (--no-announce).
struct AnnounceOptions {
    bool off = false;
};

std::vector<OptionRow<AnnounceOptions>> announceOptionRows();

} // namespace zavrix

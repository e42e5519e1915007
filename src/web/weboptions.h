#pragma once

#include "server/optionrow.h"
#include "web/webendpoint.h"

#include <QString>

#include <optional>
#include <vector>

namespace zavrix {

// The web channel's start options (--web, --web-root).
struct WebOptions {
    std::optional<WebEndpoint> endpoint; // --web: off when unset
    std::optional<QString> root; // --web-root, absolute: the user's own pages beside the dashboard
};

std::vector<OptionRow<WebOptions>> webOptionRows();

// How the options fit together, once the settings file and the command line are both read.
Checked checkWebOptions(const WebOptions& options);

} // namespace zavrix

#pragma once

#include "panels/panelendpoints.h"
#include "server/optionrow.h"

#include <vector>

namespace zavrix {

// The panels channel's start options: --panel and --panel-listen, each as often as given
// (settings file lines first).
struct PanelsOptions {
    std::vector<PanelSerialEndpoint> serial;
    std::vector<PanelUdpEndpoint> udp;
};

std::vector<OptionRow<PanelsOptions>> panelsOptionRows();

} // namespace zavrix

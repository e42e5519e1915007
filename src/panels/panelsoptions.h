#pragma once

#include "panels/panelendpoints.h"
#include "panels/panelkeyfile.h"
#include "server/optionrow.h"

#include <optional>
#include <vector>

namespace zavrix {

// The panels channel's start options: --panel and --panel-listen, each as often as given
// (settings file lines first).
struct PanelsOptions {
    std::vector<PanelSerialEndpoint> serial;
    std::vector<PanelUdpEndpoint> udp;
    // --panel-bindings: the user's actions for the boards' controls, read at start.
    QString bindingsFile;
    // --panel-sync: switches press the action of their position on connect, when the
    // simulator's area appears and when a bridge connects.
    bool sync = true;
    // --panel-key-file: the key Wi-Fi boards sign their inputs with.
    std::optional<PanelInputKey> key;
};

std::vector<OptionRow<PanelsOptions>> panelsOptionRows();

} // namespace zavrix

#pragma once

#include "server/optionrow.h"
#include "web/webendpoint.h"

#include <QString>

#include <optional>
#include <vector>

namespace zavrix {

// The web channel's start options (--web, --web-root, --web-input, --web-input-token-file,
// --web-replay).
struct WebOptions {
    std::optional<WebEndpoint> endpoint; // --web: off when unset
    std::optional<QString> root; // --web-root, absolute: the user's own pages beside the dashboard
    bool input = false;          // --web-input: pages and scripts may press controls
    // --web-input-token-file: the SHA-256 of each of its tokens, and the file.
    std::vector<QByteArray> tokenHashes;
    std::optional<QString> tokenFile;
    // --web-replay: POST /api/replay starts zavrix-feed --replay of a recording into a test
    // area, with web input's tokens.
    bool replay = false;
    // --forget-devices: forget every paired page and exit (forgetPairedDevices()).
    bool forgetDevices = false;
    // The recorder's folder (its --record DIR), handed over by the app, not an option of the
    // web's own: /recordings lists and plots what is in it, never writing. Empty: none.
    QString recordings;
};

std::vector<OptionRow<WebOptions>> webOptionRows();

// How the options fit together, once the settings file and the command line are both read.
Checked checkWebOptions(const WebOptions& options);

} // namespace zavrix

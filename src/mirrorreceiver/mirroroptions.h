#pragma once

#include "server/optionrow.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace zavrix {

namespace mirror {
struct ReceiverConfig;
}

// The mirror receiver's start options, resolved.
struct MirrorOptions {
    // Set by --mirror-listen: receive mirrored areas there; null: off.
    std::shared_ptr<const mirror::ReceiverConfig> receiver;
};

// What the mirror rows gather, each value read as it is given; the key is read and the
// prefix put before the area's name once the settings file and the command line are both read.
struct MirrorOptionsGiven {
    std::shared_ptr<mirror::ReceiverConfig> receiver; // --mirror-listen, with its endpoint only
    std::optional<QString> keyFile, areaPrefix;
};

std::vector<OptionRow<MirrorOptionsGiven>> mirrorOptionRows();

// The receiver's settings from what was given, or why they do not fit together. keyText is
// ZAVRIX_MIRROR_KEY (null: unset), used without --mirror-key-file. With --mirror-as-prefix,
// shmName (the sender's name for the area the server reads) is prefixed too: the server then
// reads what its receiver stores. keyUsedByInput: --input-listen takes --mirror-key-file's
// key without a receiver.
Parsed<MirrorOptions> resolveMirrorOptions(const MirrorOptionsGiven& given,
                                           const std::optional<QByteArray>& keyText,
                                           QString& shmName, bool keyUsedByInput = false);

// ZAVRIX_MIRROR_KEY as this process was started with it; null: unset.
std::optional<QByteArray> mirrorKeyFromEnvironment();

} // namespace zavrix

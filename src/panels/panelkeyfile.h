#pragma once

#include "common/parsed.h"
#include "formats/panelwire.h"

#include <QString>

#include <array>

namespace zavrix {

using PanelInputKey = std::array<std::uint8_t, panelwire::kInputKeySize>;

// The key Wi-Fi boards sign their inputs with: a file holding 64 hexadecimal digits (32 bytes,
// `openssl rand -hex 32`), one line end allowed after them, as the mirror's key files. Only a
// regular file that neither its group nor others may read or write is taken: they could read
// the key and press the cockpit's switches. The reason never repeats the file's text.
Parsed<PanelInputKey> readPanelKeyFile(const QString& path);

} // namespace zavrix

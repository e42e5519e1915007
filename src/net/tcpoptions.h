#pragma once

#include "server/optionrow.h"

#include <QString>

#include <optional>
#include <vector>

namespace zavrix {

// The TCP channel's start options (--transmit, --port). The window applies them as the user
// would, through its Port box and its "Transmit TCP/IP" box.
struct TcpOptions {
    bool transmit = false;
    // The Port box's text, read when the box is ticked like typed text.
    std::optional<QString> portText;
};

std::vector<OptionRow<TcpOptions>> tcpOptionRows();

} // namespace zavrix

#pragma once

#include "exitcodes.h"
#include "memorymodel.h"
#include "webendpoint.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace zavrix {

// What the command line sets at start. Everything else starts from the window's defaults.
struct ServerOptions {
    bool headless = false;
    bool transmit = false;
    std::optional<QString> portText;
    std::optional<MemoryModel> model;
    std::optional<int> intervalMs;
    QString shmName;
    std::optional<WebEndpoint> web; // --web: off when unset
};

struct ParsedCommandLine {
    ServerOptions options;
    QString error;          // non-empty: a usage error to print
    bool helpShown = false; // --help or --version printed; exit 0
    QString helpText;
};

ParsedCommandLine parseCommandLine(const QStringList& arguments);

} // namespace zavrix

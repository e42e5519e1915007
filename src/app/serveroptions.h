#pragma once

#include "announce/announceoptions.h"
#include "common/parsed.h"
#include "flightdata/memorymodel.h"
#include "input/inputoptions.h"
#include "mirrorreceiver/mirroroptions.h"
#include "mqtt/mqttoptions.h"
#include "net/tcpoptions.h"
#include "panels/panelsoptions.h"
#include "recorder/recordoptions.h"
#include "server/exitcodes.h"
#include "server/optionrow.h"
#include "web/weboptions.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace zavrix {

// What the command line and the settings file set at start, resolved. Everything else starts
// from the window's defaults.
struct ServerOptions {
    // The start's own: the window, the refresh loop and the area it reads.
    bool headless = false;
    std::optional<MemoryModel> model;
    std::optional<int> intervalMs;
    // With --mirror-as-prefix, prefixed: the server reads what its receiver stores.
    QString shmName;
    // Each channel's section.
    TcpOptions tcp;
    WebOptions web;
    PanelsOptions panels;
    MqttOptions mqtt;
    MirrorOptions mirror;
    RecordOptions record;
    InputOptions input;
    AnnounceOptions announce;
};

// What the sections' rows gather while the settings file and the command line are read.
struct GivenOptions;

// One option of the server's table: a row of the start's own section or of a channel's,
// offered on the command line, in the settings file and in --help.
using OptionSpec = OptionRow<GivenOptions>;

// Every section's rows, in the order --help lists them.
const std::vector<OptionSpec>& serverOptionTable();

struct ParsedCommandLine {
    ServerOptions options;
    QString error;          // non-empty: a usage or settings error to print; exit 2
    bool helpShown = false; // --help or --version printed; exit 0
    QString helpText;
};

// $XDG_CONFIG_HOME/zavrix/zavrix-server.conf, with ~/.config when XDG_CONFIG_HOME is unset,
// empty or relative.
QString defaultSettingsFile();

// What the start reads besides the command line.
struct StartEnvironment {
    // The settings file read without --config; empty: none.
    QString settingsPath;
    // ZAVRIX_MQTT_PASSWORD, used when the --mqtt URL holds no password.
    QString mqttPassword;
    // ZAVRIX_MIRROR_KEY, used without --mirror-key-file; null: unset.
    std::optional<QByteArray> mirrorKey = std::nullopt;
};

// Reads the settings file (--config FILE, else the default file when it exists), then the
// command line over it: the command line wins.
ParsedCommandLine parseCommandLine(const QStringList& arguments);
ParsedCommandLine parseCommandLine(const QStringList& arguments,
                                   const StartEnvironment& environment);

} // namespace zavrix

#pragma once

#include "common/parsed.h"
#include "flightdata/memorymodel.h"
#include "mqtt/brokersettings.h"
#include "mqtt/valuelimits.h"
#include "panels/panelendpoints.h"
#include "server/exitcodes.h"
#include "web/webendpoint.h"

#include "linux/mirrorreceiver.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace zavrix {

// What the command line and the settings file set at start. Everything else starts from the
// window's defaults.
struct ServerOptions {
    bool headless = false;
    bool transmit = false;
    std::optional<QString> portText;
    std::optional<MemoryModel> model;
    std::optional<int> intervalMs;
    QString shmName;
    // The MQTT options as given; parseCommandLine checks them together and builds mqtt.
    std::optional<QString> mqttUrl, mqttTopic, mqttClientId, mqttQos, mqttCa;
    // Set by --mqtt: publish to this broker.
    std::optional<BrokerSettings> mqtt;
    // --mqtt-deadband and --mqtt-rate, each given once or more.
    ValueLimits mqttLimits;
    std::optional<WebEndpoint> web; // --web: off when unset
    std::optional<QString> webRoot; // --web-root: the user's own pages beside the dashboard
    // --panel and --panel-listen, each as often as given (settings file lines first).
    std::vector<PanelSerialEndpoint> panels;
    std::vector<PanelUdpEndpoint> panelListens;
    std::optional<QString> mirrorListen, mirrorKeyFile, mirrorAsPrefix;
    // Set by --mirror-listen: receive mirrored areas there. With --mirror-as-prefix, shmName
    // is prefixed too: the server reads what its receiver stores.
    std::optional<mirror::ReceiverConfig> mirror;
};

// One start option. Its name is the long option on the command line (--name VALUE, or --name
// alone for a switch) and the key in the settings file (name=VALUE; a switch takes true or
// false there). Adding an option to the table offers it in both places and in --help.
struct OptionSpec {
    QString name;
    QString valueName; // empty: a switch
    QString description;
    // Stores the value, or says why it is bad in words that complete "--name ..." or
    // "name ...". A switch set on the command line receives "true".
    std::function<Checked(const QString& value, ServerOptions& options)> apply;
    // Given more than once, each value adds to the ones before (on the command line; the
    // settings file takes one line with the values separated by commas).
    bool repeatable = false;
};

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

// Overwrites the password of a --mqtt URL in the process's own argument strings, so that other
// users cannot read it in the process list. Call after parseCommandLine.
void maskMqttPassword(int argc, char** argv);

} // namespace zavrix

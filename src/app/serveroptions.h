#pragma once

#include "brokersettings.h"
#include "exitcodes.h"
#include "memorymodel.h"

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
    // Set by --mqtt: publish to this broker.
    std::optional<BrokerSettings> mqtt;
};

struct ParsedCommandLine {
    ServerOptions options;
    QString error;          // non-empty: a usage error to print
    bool helpShown = false; // --help or --version printed; exit 0
    QString helpText;
};

// mqttPassword: the value of ZAVRIX_MQTT_PASSWORD, used when the --mqtt URL holds none.
ParsedCommandLine parseCommandLine(const QStringList& arguments, const QString& mqttPassword = {});

// Overwrites the password of a --mqtt URL in the process's own argument strings, so that other
// users cannot read it in the process list. Call after parseCommandLine.
void maskMqttPassword(int argc, char** argv);

} // namespace zavrix

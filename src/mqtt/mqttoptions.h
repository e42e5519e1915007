#pragma once

#include "mqtt/brokersettings.h"
#include "mqtt/valuelimits.h"
#include "server/optionrow.h"

#include <QString>

#include <optional>
#include <vector>

namespace zavrix {

// The MQTT channel's start options, resolved.
struct MqttOptions {
    // Set by --mqtt: publish to this broker.
    std::optional<BrokerSettings> broker;
    // --mqtt-deadband and --mqtt-rate, each given once or more.
    ValueLimits limits;
    // --mqtt-input: take presses from BASE/input/press and BASE/input/hold.
    bool input = false;
};

// What the MQTT rows gather, each value read as it is given; how they fit together is
// resolved once the settings file and the command line are both read.
struct MqttOptionsGiven {
    std::optional<BrokerSettings> broker; // --mqtt, without a password from the environment
    std::optional<QString> topicBase, clientId, caFile;
    std::optional<int> qos;
    ValueLimits limits;
    bool input = false;
};

std::vector<OptionRow<MqttOptionsGiven>> mqttOptionRows();

// The broker settings from what was given, or why they do not fit together. password is
// ZAVRIX_MQTT_PASSWORD, used when the --mqtt URL holds none.
Parsed<MqttOptions> resolveMqttOptions(const MqttOptionsGiven& given, const QString& password);

// Overwrites the password of a --mqtt URL in the process's own argument strings, so that other
// users cannot read it in the process list. Call once the command line is read.
void maskMqttPassword(int argc, char** argv);

} // namespace zavrix

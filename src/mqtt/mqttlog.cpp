#include "mqtt/mqttlog.h"

namespace zavrix {
// Warnings by default; QT_LOGGING_RULES="zavrix.mqtt.debug=true" shows every attempt.
Q_LOGGING_CATEGORY(lcMqtt, "zavrix.mqtt", QtWarningMsg)
} // namespace zavrix

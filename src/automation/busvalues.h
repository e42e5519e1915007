#pragma once

#include "automation/clsflightdata.h"

#include <QVariant>

#include <optional>

namespace zavrix {

// How property values travel on the bus: single as "d" (widened bit for bit), long "i",
// Boolean "b", text "s", record text "ay". Pure conversions, so they are tested without a bus.

QVariant toBusValue(const PropertyValue& value);
QVariant singleToBus(SingleBits single);

// The value of a property of this type in a variant received from the bus; nullopt when the
// variant holds another D-Bus type (no conversions between types: an "i" is not a single).
std::optional<PropertyValue> fromBusValue(const QVariant& value, ValueType type);

// The readers' index, D-Bus "n".
std::optional<std::int16_t> indexFromBus(const QVariant& value);

} // namespace zavrix

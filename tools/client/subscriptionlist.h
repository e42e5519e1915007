#pragma once

#include "common/parsed.h"
#include "formats/panelwire.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace zavrix {

// The values a board asks for, as a person types them: FIELD[:DEADBAND[:RATE]] separated by
// commas, FIELD a name of the record's field table, with [SLOT] for one RWR array slot (0 to
// 40) or [LINE] for one line of a DED or PFL text (0 to 4). DEADBAND counts for singles only
// (0: every change), RATE is the most values a second (0: no limit, up to 255).
//     LightBits,RPM:0.1:30,Bearing[3],DEDLines[0]
Parsed<std::vector<panelwire::SubscribedValue>> parseSubscriptionList(const QString& text);

// How a subscribed value is named in the output: "RPM", "Bearing[3]", "DEDLines[0]".
QString subscribedName(std::uint8_t field, std::uint8_t part);

} // namespace zavrix

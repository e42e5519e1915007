#pragma once

#include "common/parsed.h"
#include "formats/flightdatajson.h"

#include <QString>

#include <array>

namespace zavrix {

// What a stream client asked for in its query: fields=A,B,... (default all), hz=N (default 0:
// a message after every refresh tick that changed something) and deadband=A:0.5,B:1 (single
// fields only; default: every change).
struct StreamOptions {
    FieldSet fields = allFields();
    int hz = 0;
    std::array<float, kRecordFields.size()> deadbands{};
};

inline constexpr int kMaxStreamHz = 1000;

// Reads the query part of a stream URL, still percent-encoded (without the "?"). Anything but
// the three options, given once each with a valid value, is refused with a reason for the client.
Parsed<StreamOptions> parseStreamQuery(const QString& query);

} // namespace zavrix

#pragma once

#include "common/parsed.h"
#include "formats/flightdatajson.h"

#include <QString>

namespace zavrix {

// What a stream client asked for in its query: fields=A,B,... (default all) and hz=N (default
// 0: a message after every refresh tick that changed something).
struct StreamOptions {
    FieldSet fields = allFields();
    int hz = 0;
};

inline constexpr int kMaxStreamHz = 1000;

// Reads the query part of a stream URL, still percent-encoded (without the "?"). Anything but
// the two options, given once each with a valid value, is refused with a reason for the client.
Parsed<StreamOptions> parseStreamQuery(const QString& query);

} // namespace zavrix

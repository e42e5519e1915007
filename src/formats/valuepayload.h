#pragma once

#include "flightdata/flightrecord.h"
#include "flightdata/recordchanges.h"
#include "formats/numbertext.h"

#include <QByteArray>

#include <string>
#include <string_view>

namespace zavrix {

// Room valuePayload needs: a whole record text or one number text.
inline constexpr std::size_t kPayloadRoom =
    kTextLength > kNumberWriteRoom ? kTextLength : kNumberWriteRoom;

// The payload of one published value, written at out (kPayloadRoom bytes): the frame encoder's
// text of a number, or all 130 bytes of a record text, NULs included.
std::string_view valuePayload(const FlightRecord& record, ValueRef value, char* out);

// The payload of BASE/warning: why the values cannot be read (the area is too short for the
// selected model), as a sentence; empty when they can, which removes the retained message.
std::string warningPayload(const FlightDataState& state);

} // namespace zavrix

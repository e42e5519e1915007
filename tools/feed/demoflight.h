#pragma once

#include "flightdata/flightrecord.h"

#include <cstddef>

namespace zavrix {

// The demo lays each 130-byte text out as five rows of 26 bytes, every row ending in NUL, the
// way cockpit displays usually split the DED and PFL texts.
inline constexpr std::size_t kDemoTextRows = 5;
inline constexpr std::size_t kDemoTextRowLength = 26;

// An animated demo flight at `seconds` since the feed started: a climbing and descending
// standard-rate turn with speed, fuel, gear, countermeasures and lamp bits moving, DED and PFL
// lines changing and radar-warning contacts coming and going. A pure function of time; values
// the OF/AF layout lacks (the second engine) are filled too and simply not written there.
FlightRecord demoFlightRecord(double seconds);

} // namespace zavrix

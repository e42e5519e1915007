#pragma once

#include "common/errorreport.h"
#include "common/linesink.h"

namespace zavrix {

class FlightDataState;

// What every channel is handed when it is made: the record it publishes, where its reports go
// and where it says its state changes.
struct ChannelContext {
    FlightDataState& state;
    ErrorReporter& reporter;
    // One line per change of state ("web: http://...", "mqtt: connected to ..."): standard
    // output in headless runs, none beside the window.
    LineSink say;
};

} // namespace zavrix

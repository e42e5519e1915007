#pragma once

#include "flightdata/freshness.h"

#include <QString>

#include <cstdint>

namespace zavrix {

// What a person is told about the simulator beside the caption. The caption only says whether
// the area was opened in this run; this says whether its values are still live.
enum class SimulatorState {
    NotSeen, // no area yet in this run
    Active,  // the area changes
    Frozen,  // the area is there but has not changed for a while
    Gone,    // the area was open and its name has gone: the simulator quit
};

// An area that is inactive once SimActive is set was open and has gone.
SimulatorState simulatorState(Freshness freshness, bool simActive);

struct SimulatorStateTexts {
    QString servicesPart; // for the window's services line; empty adds nothing
    QString toolTip;      // one sentence for the caption's tooltip
};

// seconds: since the area last changed while frozen, since it went while gone; unused otherwise.
SimulatorStateTexts simulatorStateTexts(SimulatorState state, std::int64_t seconds);

// The console's line for a change of state; empty when there is nothing new to say (no change,
// or the first opening, which the caption's own line announces).
QString simulatorStateLine(SimulatorState from, SimulatorState to);

} // namespace zavrix

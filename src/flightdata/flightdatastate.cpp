#include "flightdata/flightdatastate.h"

namespace zavrix {

bool FlightDataState::applyDisplayText(std::string_view displayText) {
    const auto model = modelFromDisplayText(displayText);
    if (!model)
        return false;
    m_memoryModel = *model;
    return true;
}

} // namespace zavrix

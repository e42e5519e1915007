/*
 * Checks the open area's size against the record size of the selected memory model and words the
 * warning when it is too short. It also selects a model from its display text.
 */
#include "flightdata/flightdatastate.h"

namespace zavrix {

std::string areaWarningText(const AreaShortfall& shortfall) {
    std::string text = "the shared memory holds " + std::to_string(shortfall.areaSize) +
                       " bytes but the " + std::string(modelCode(shortfall.model)) +
                       " record needs " + std::to_string(shortfall.recordSize) + "; ";
    // The largest record that fits is the likeliest edition.
    std::optional<MemoryModel> fitting;
    // With records of 100, 200 and 300 bytes, say, and an area of 250, the 200-byte model is
    // chosen; of equal sizes the first one stays.
    for (const MemoryModel model : kAllMemoryModels) {
        if (recordSize(model) <= shortfall.areaSize &&
            (!fitting || recordSize(model) > recordSize(*fitting)))
            fitting = model;
    }
    if (fitting)
        text += "is the simulator " + std::string(modelDisplayText(*fitting)) +
                "? Select that memory model (" + std::string(modelCode(*fitting)) + ").";
    else
        text += "no memory model's record fits in it; is it the simulator's area?";
    text += " Until then the values are not read and stay as they were.";
    return text;
}

std::optional<AreaShortfall> FlightDataState::areaShortfall() const {
    const std::size_t needed = recordSize(m_memoryModel);
    // Nullopt means either that no area is open or that the record fits; a larger area is no
    // shortfall.
    if (!m_areaSize || *m_areaSize >= needed)
        return std::nullopt;
    return AreaShortfall{*m_areaSize, needed, m_memoryModel};
}

bool FlightDataState::applyDisplayText(std::string_view displayText) {
    const auto model = modelFromDisplayText(displayText);
    if (!model)
        return false;
    m_memoryModel = *model;
    return true;
}

} // namespace zavrix

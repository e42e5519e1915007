#pragma once

#include "flightdata/flightrecord.h"
#include "flightdata/memorymodel.h"

#include <array>
#include <string_view>

namespace zavrix {

// The program-wide flight data: one record copy per memory model (all zero at start), the
// selected memory model and whether the simulator's area is open. One instance lives for the
// whole run and is handed to every subsystem that reads or writes it; everything runs on the
// one GUI thread, so no locking.
class FlightDataState {
public:
    MemoryModel memoryModel() const { return m_memoryModel; }
    void setMemoryModel(MemoryModel model) { m_memoryModel = model; }
    std::string_view memoryModelCode() const { return modelCode(m_memoryModel); }

    // Maps a memory-model list text to its model; any other text leaves the model as it was.
    // Returns whether it matched.
    bool applyDisplayText(std::string_view displayText);

    bool simActive() const { return m_simActive; }
    void setSimActive(bool active) { m_simActive = active; }

    const FlightRecord& record(MemoryModel model) const { return m_records[index(model)]; }
    FlightRecord& record(MemoryModel model) { return m_records[index(model)]; }
    const FlightRecord& currentRecord() const { return record(m_memoryModel); }

private:
    static std::size_t index(MemoryModel model) { return static_cast<std::size_t>(model); }

    std::array<FlightRecord, 3> m_records{};
    MemoryModel m_memoryModel = MemoryModel::OF;
    bool m_simActive = false;
};

} // namespace zavrix

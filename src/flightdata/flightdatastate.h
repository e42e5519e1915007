#pragma once

#include "flightdata/flightrecord.h"
#include "flightdata/memorymodel.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zavrix {

// The open area is shorter than the selected model's record, so nothing is read from it: the
// usual sign of a memory model that is not the simulator's.
struct AreaShortfall {
    std::size_t areaSize;
    std::size_t recordSize;
    MemoryModel model;
    friend bool operator==(const AreaShortfall&, const AreaShortfall&) = default;
};

// For the user, one sentence that names both sizes and, when another model's record fits the
// area, that model.
std::string areaWarningText(const AreaShortfall& shortfall);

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

    // The size of the area the link holds open; nullopt while it holds none.
    std::optional<std::size_t> areaSize() const { return m_areaSize; }
    void setAreaSize(std::optional<std::size_t> size) { m_areaSize = size; }
    // The area is still open but its name is gone: the simulator quit. SimActive stays true (the
    // frames and the bus keep serving its last record); the freshness says inactive.
    bool areaNameGone() const { return m_areaNameGone; }
    void setAreaNameGone(bool gone) { m_areaNameGone = gone; }
    // Open, and still under its name: the simulator is there (running, paused or hung).
    bool areaPresent() const { return m_simActive && !m_areaNameGone; }

    // Worked out from the area's size and the model as they are now, so a change of either
    // shows at once, the same way to every reader.
    std::optional<AreaShortfall> areaShortfall() const;

    const FlightRecord& record(MemoryModel model) const { return m_records[index(model)]; }
    FlightRecord& record(MemoryModel model) { return m_records[index(model)]; }
    const FlightRecord& currentRecord() const { return record(m_memoryModel); }

private:
    static std::size_t index(MemoryModel model) { return static_cast<std::size_t>(model); }

    std::array<FlightRecord, 3> m_records{};
    MemoryModel m_memoryModel = MemoryModel::OF;
    bool m_simActive = false;
    std::optional<std::size_t> m_areaSize;
    bool m_areaNameGone = false;
};

} // namespace zavrix

#pragma once

#include "flightdata/memorymodel.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace zavrix {

// The two byte layouts of the simulator's record. "OF" and "AF" use the same one.
enum class RecordLayout { OpenFalcon, Bms2 };

inline constexpr std::size_t kTextLength = 130;      // bytes of a text field, NULs included
inline constexpr std::size_t kMaxRwrSlots = 41;      // array length in the OF/AF layout
inline constexpr std::size_t kBms2RwrSlots = 21;     // array length in the BMS2 layout
inline constexpr std::size_t kOpenFalconSize = 1948; // record bytes, OF and AF
inline constexpr std::size_t kBms2Size = 1320;       // record bytes, BMS2

using RecordText = std::array<char, kTextLength>;
using RwrSingles = std::array<float, kMaxRwrSlots>;
using RwrLongs = std::array<std::int32_t, kMaxRwrSlots>;

constexpr RecordLayout layoutOf(MemoryModel model) {
    return model == MemoryModel::BMS2 ? RecordLayout::Bms2 : RecordLayout::OpenFalcon;
}
constexpr std::size_t recordSize(RecordLayout layout) {
    return layout == RecordLayout::Bms2 ? kBms2Size : kOpenFalconSize;
}
constexpr std::size_t recordSize(MemoryModel model) {
    return recordSize(layoutOf(model));
}
constexpr std::size_t rwrSlots(RecordLayout layout) {
    return layout == RecordLayout::Bms2 ? kBms2RwrSlots : kMaxRwrSlots;
}
constexpr std::size_t rwrSlots(MemoryModel model) {
    return rwrSlots(layoutOf(model));
}

// A decoded flight-data record. It holds the fields of both layouts: fields a layout lacks
// (the second-engine values and RWRObjectSpare) stay zero, and in the BMS2 layout only the
// first 21 slots of each array are used. Field names are those of the automation properties.
// The byte layout is described by the field table in recordfields.h, never by this struct.
struct FlightRecord {
    float ShipNorth = 0, ShipEast = 0, ShipDown = 0;
    float ShipNorthRate = 0, ShipEastRate = 0, ShipDownRate = 0;
    float Alpha = 0, Beta = 0, Gamma = 0, Pitch = 0, Roll = 0, Yaw = 0;
    float Mach = 0, KIAS = 0, VT = 0, GS = 0, WindOffset = 0;
    float NozzlePos = 0, NozzlePos2 = 0;
    float InternalFuel = 0, ExternalFuel = 0, FuelFlow = 0;
    float RPM = 0, RPM2 = 0, FTIT = 0, FTIT2 = 0;
    float GearPos = 0, SpeedBrake = 0, EPUFuel = 0, OilPressure = 0, OilPressure2 = 0;
    std::int32_t LightBits = 0;
    float HeadPitch = 0, HeadRoll = 0, HeadYaw = 0;
    std::int32_t LightBits2 = 0, LightBits3 = 0;
    float ChaffCount = 0, FlareCount = 0;
    float NoseGearPos = 0, LeftGearPos = 0, RightGearPos = 0;
    float AdiIlsHorPos = 0, AdiIlsVerPos = 0;
    std::int32_t CourseState = 0, HeadingState = 0, TotalStates = 0;
    float CourseDeviation = 0, DesiredCourse = 0, DistanceToBeacon = 0, BearingToBeacon = 0;
    float CurrentHeading = 0, DesiredHeading = 0, DeviationLimit = 0, HalfDeviationLimit = 0;
    float LocalizerCourse = 0, AirBaseX = 0, AirBaseY = 0, TotalValues = 0;
    float TrimPitch = 0, TrimRoll = 0, TrimYaw = 0;
    std::int32_t HSIBits = 0;
    RecordText DEDLines{}, Invert{}, PFLLines{}, PFLInvert{};
    std::int32_t UFCTChan = 0, AUXTChan = 0, RWRObjectCount = 0;
    RwrLongs RWRObjectCode{};
    RwrSingles Bearing{}, MissileActivity{}, MissileLaunch{}, Selected{}, Lethality{};
    RwrSingles RWRObjectSpare{};
    float FWDFuel = 0, AFTFuel = 0, Total = 0;
    std::int32_t LightBitsSet = 0, LightBits2Set = 0, LightBits3Set = 0, HSISet = 0;
    std::int32_t VersionNum = 0;
};

} // namespace zavrix

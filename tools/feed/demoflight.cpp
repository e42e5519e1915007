#include "demoflight.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>

namespace zavrix {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTurnRate = 3.0;          // degrees per second: a standard-rate turn
constexpr double kFuelBurn = 3.0;          // pounds per second (10800 lb/h)
constexpr double kFullInternalFuel = 7000; // pounds; the demo refuels when it runs low
constexpr double kUsableFuel = 5000;       // pounds burned before the demo refuels
constexpr double kExternalFuel = 2000;     // pounds
constexpr int kCountermeasures = 60;

double radians(double degrees) {
    return degrees * kPi / 180.0;
}

// sin with a period in seconds, so each value moves at its own pace.
double wave(double seconds, double period) {
    return std::sin(2 * kPi * seconds / period);
}

// Wraps into [0, period), also for a negative value.
double wrap(double value, double period) {
    const double wrapped = std::fmod(value, period);
    return wrapped < 0 ? wrapped + period : wrapped;
}

// 0 up to `start`, ramps to 1 over `ramp` seconds, holds, ramps back to 0 from `end`.
double cycle(double seconds, double period, double start, double end, double ramp) {
    const double at = wrap(seconds, period);
    if (at < start || at >= end + ramp)
        return 0;
    if (at < start + ramp)
        return (at - start) / ramp;
    if (at < end)
        return 1;
    return 1 - (at - end) / ramp;
}

// One lamp bit lit at a time, moving on once a second, so each lamp of a panel lights in turn.
std::int32_t walkingBit(double seconds, int offset) {
    const auto bit = static_cast<unsigned>(wrap(std::floor(seconds) + offset, 32));
    return static_cast<std::int32_t>(std::uint32_t{1} << bit);
}

// Five NUL-ended rows of 26 bytes; a longer row is cut to 25 characters.
RecordText textRows(const std::array<std::string, kDemoTextRows>& rows) {
    RecordText text{};
    for (std::size_t row = 0; row < kDemoTextRows; ++row) {
        const std::size_t length = std::min(rows[row].size(), kDemoTextRowLength - 1);
        std::copy_n(rows[row].begin(), length, text.begin() + row * kDemoTextRowLength);
    }
    return text;
}

template <class... Args> std::string formatted(const char* format, Args... args) {
    // Integers only: %d never depends on the locale.
    char line[64];
    std::snprintf(line, sizeof line, format, args...);
    return line;
}

struct Contact {
    std::int32_t code;
    double bearing;   // degrees from north
    double lethality; // 0..1
};

constexpr std::array<Contact, 5> kContacts{{
    {3, 40, 0.35},
    {8, 160, 0.6},
    {14, 250, 0.9},
    {21, 315, 0.5},
    {6, 95, 0.25},
}};

void fillRwr(FlightRecord& record, double seconds, double headingDegrees) {
    // Three contacts always; the fourth pops up for 20 s of every 40 s, the fifth for 10 s of
    // every 30 s.
    const bool fourth = wrap(seconds, 40) >= 20;
    const bool fifth = wrap(seconds, 30) < 10;
    std::size_t slot = 0;
    for (std::size_t i = 0; i < kContacts.size(); ++i) {
        if ((i == 3 && !fourth) || (i == 4 && !fifth))
            continue;
        const Contact& contact = kContacts[i];
        // Bearings are relative to the nose, in radians, so they turn as the aircraft turns.
        const double relative = wrap(contact.bearing - headingDegrees + 180, 360) - 180;
        record.RWRObjectCode[slot] = contact.code;
        record.Bearing[slot] = static_cast<float>(radians(relative));
        record.Lethality[slot] = static_cast<float>(contact.lethality);
        record.MissileActivity[slot] = (i == 2 && wrap(seconds, 20) >= 12) ? 1.0f : 0.0f;
        record.MissileLaunch[slot] = (i == 2 && wrap(seconds, 20) >= 16) ? 1.0f : 0.0f;
        record.Selected[slot] =
            (i == static_cast<std::size_t>(wrap(std::floor(seconds / 4), 3))) ? 1.0f : 0.0f;
        ++slot;
    }
    record.RWRObjectCount = static_cast<std::int32_t>(slot);
}

void fillTexts(FlightRecord& record, double seconds, double altitude, double kias, double mach,
               double heading, double fuel) {
    const int clock = static_cast<int>(wrap(std::floor(seconds) + 10 * 3600, 24 * 3600));
    const int steerpoint = 1 + static_cast<int>(wrap(std::floor(seconds / 10), 9));
    const int machHundredths = static_cast<int>(std::lround(mach * 100));
    record.DEDLines = textRows({
        formatted("UHF 242.00  STPT %2d", steerpoint),
        formatted("VHF    1    %02d:%02d:%02d", clock / 3600, clock / 60 % 60, clock % 60),
        formatted("ALT %5dFT  HDG %03d", static_cast<int>(altitude), static_cast<int>(heading)),
        formatted("KIAS %3d    MACH %d.%02d", static_cast<int>(kias), machHundredths / 100,
                  machHundredths % 100),
        formatted("FUEL %5d  BINGO 2000", static_cast<int>(fuel)),
    });
    // The steerpoint number blinks in inverse video, once a second.
    const bool inverse = wrap(std::floor(seconds), 2) == 0;
    record.Invert = textRows({inverse ? formatted("%17s%2d", "", steerpoint) : "", "", "", "", ""});

    static constexpr std::array<const char*, 4> kFaults{"FLCS BUS 1 FAIL", "ENG A/B FAIL",
                                                        "RALT FAIL", "FCC BUS FAIL"};
    const auto fault = static_cast<std::size_t>(wrap(std::floor(seconds / 5), kFaults.size()));
    record.PFLLines = textRows({"", formatted("  %s", kFaults[fault]), "", "",
                                formatted("FAULT %d OF %d", static_cast<int>(fault) + 1,
                                          static_cast<int>(kFaults.size()))});
    record.PFLInvert = textRows({"", "", "", "", ""});
}

} // namespace

FlightRecord demoFlightRecord(double seconds) {
    FlightRecord r;
    const auto f = [](double value) { return static_cast<float>(value); };

    const double heading = wrap(kTurnRate * seconds, 360);                           // degrees
    const double altitude = 15000 + 2000 * wave(seconds, 90);                        // feet
    const double climbRate = 2000 * 2 * kPi / 90 * std::cos(2 * kPi * seconds / 90); // ft/s
    const double kias = 350 + 50 * wave(seconds, 60);                                // knots
    const double trueSpeed = kias * 1.6878 * (1 + altitude / 50000); // feet per second
    const double mach = trueSpeed / 1070;
    const double groundSpeed = trueSpeed - 20;
    const double internalFuel = kFullInternalFuel - wrap(kFuelBurn * seconds, kUsableFuel);
    const double bank = 30 * (1 + 0.1 * wave(seconds, 17)); // degrees

    // Position on the circle that the turn flies, in feet from its centre.
    const double radius = groundSpeed / radians(kTurnRate);
    r.ShipNorth = f(-radius * std::sin(radians(heading)));
    r.ShipEast = f(radius * std::cos(radians(heading)));
    r.ShipDown = f(-altitude);
    r.ShipNorthRate = f(groundSpeed * std::cos(radians(heading)));
    r.ShipEastRate = f(groundSpeed * std::sin(radians(heading)));
    r.ShipDownRate = f(-climbRate);

    r.Alpha = f(4 + 1.5 * wave(seconds, 23));
    r.Beta = f(0.3 * wave(seconds, 11));
    r.Gamma = f(std::atan2(climbRate, trueSpeed));
    r.Pitch = f(radians(4) + std::atan2(climbRate, trueSpeed));
    r.Roll = f(radians(bank));
    r.Yaw = f(radians(wrap(heading + 180, 360) - 180));
    r.Mach = f(mach);
    r.KIAS = f(kias);
    r.VT = f(trueSpeed);
    r.GS = f(1 / std::cos(radians(bank)));
    r.WindOffset = f(radians(5));

    r.NozzlePos = f(0.25 + 0.2 * wave(seconds, 60));
    r.InternalFuel = f(internalFuel);
    r.ExternalFuel = f(kExternalFuel);
    r.FuelFlow = f(kFuelBurn * 3600 * (1 + 0.1 * wave(seconds, 60)));
    r.RPM = f(88 + 6 * wave(seconds, 60));
    r.FTIT = f(7.2 + 0.5 * wave(seconds, 60));
    r.OilPressure = f(45 + 5 * wave(seconds, 60));
    r.NozzlePos2 = r.NozzlePos;
    r.RPM2 = r.RPM;
    r.FTIT2 = r.FTIT;
    r.OilPressure2 = r.OilPressure;

    // Gear cycles down and up once a minute; the speed brake opens in between.
    const double gear = cycle(seconds, 60, 40, 48, 4);
    r.GearPos = f(gear);
    r.NoseGearPos = f(cycle(seconds, 60, 40.5, 48, 3.5));
    r.LeftGearPos = f(gear);
    r.RightGearPos = f(cycle(seconds, 60, 40.2, 48.2, 3.8));
    r.SpeedBrake = f(cycle(seconds, 60, 10, 20, 2));
    r.EPUFuel = 100;

    r.LightBits = walkingBit(seconds, 0);
    r.LightBits2 = walkingBit(seconds, 8);
    r.LightBits3 = walkingBit(seconds, 16);
    r.HSIBits = walkingBit(seconds, 24);
    r.LightBitsSet = r.LightBits;
    r.LightBits2Set = r.LightBits2;
    r.LightBits3Set = r.LightBits3;
    r.HSISet = r.HSIBits;

    r.HeadPitch = f(radians(10 * wave(seconds, 13)));
    r.HeadRoll = f(radians(3 * wave(seconds, 7)));
    r.HeadYaw = f(radians(60 * wave(seconds, 19)));

    const double expended = std::floor(wrap(seconds / 5, kCountermeasures));
    r.ChaffCount = f(kCountermeasures - expended);
    r.FlareCount = f(kCountermeasures - std::floor(expended / 2));

    r.AdiIlsHorPos = f(wave(seconds, 31));
    r.AdiIlsVerPos = f(wave(seconds, 37));
    r.CourseState = 0;
    r.HeadingState = 0;
    r.TotalStates = 1;
    r.DesiredCourse = 270;
    r.CourseDeviation = f(8 * wave(seconds, 29));
    r.DistanceToBeacon = f(20 + 5 * wave(seconds, 120));
    r.BearingToBeacon = f(wrap(270 - heading, 360));
    r.CurrentHeading = f(heading);
    r.DesiredHeading = 90;
    r.DeviationLimit = 10;
    r.HalfDeviationLimit = 5;
    r.LocalizerCourse = 270;
    r.AirBaseX = 1000;
    r.AirBaseY = 2000;
    r.TrimPitch = f(0.1 * wave(seconds, 41));
    r.TrimRoll = f(0.05 * wave(seconds, 43));
    r.TrimYaw = f(0.02 * wave(seconds, 47));

    r.UFCTChan = 1 + static_cast<std::int32_t>(wrap(std::floor(seconds / 10), 126));
    r.AUXTChan = 108;

    fillRwr(r, seconds, heading);
    fillTexts(r, seconds, altitude, kias, mach, heading, internalFuel + kExternalFuel);

    r.FWDFuel = f(internalFuel * 0.55);
    r.AFTFuel = f(internalFuel * 0.45);
    r.Total = f(internalFuel + kExternalFuel);
    return r;
}

} // namespace zavrix

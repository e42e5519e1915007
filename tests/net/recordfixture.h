/*
 * Supplies one hand-built FlightRecord together with the texts a frame must carry for it.
 * fixtureRecord gives the input, fixtureValues lists the expected texts in frame order for a
 * layout and simulator flag, and joinFrame turns that list into frame bytes. The four text fields
 * come from fixtureText on both sides; the other values are written out twice, so a change in the
 * record needs the matching change in the list.
 */
#pragma once

// One record that exercises every form of the frame, and the frame texts expected from it,
// written out by hand.

#include "flightdata/flightrecord.h"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace zavrix::test {

// Builds a float from its exact bit pattern, which is the way to get a NaN with a chosen payload;
// a decimal literal cannot express one.
inline float bitsToSingle(std::uint32_t bits) {
    return std::bit_cast<float>(bits);
}

// Text fields: NULs in the middle and at the end, CR and LF inside, bytes above 127.
inline RecordText fixtureText(int which) {
    // The braces zero the whole array, so a line shorter than the field is followed by NULs up to
    // its end.
    RecordText text{};
    // Lines with a NUL in the middle need the explicit length; without it the string would end at
    // that NUL.
    const std::string lines[] = {
        std::string("DED LINE 1\0MID NUL\r\nSECOND\xff\xfe", 27),
        std::string(130, '\xff'),
        std::string("\r\r\rPFL\x7f\x01", 9),
        std::string(130, ' '),
    };
    // The index is used unchecked and must be 0 to 3.
    const std::string& line = lines[which];
    // The copy has no bound of its own, so a line must never be longer than RecordText.
    std::copy(line.begin(), line.end(), text.begin());
    return text;
}

inline FlightRecord fixtureRecord() {
    FlightRecord r;
    // The nearest float is 1234567.875, yet the expected text is "1234567.9": the shortest digits
    // that read back as the same float, not its exact value.
    r.ShipNorth = 1234567.9f;
    r.ShipEast = -0.1f;
    r.ShipDown = 1.5f;
    r.ShipNorthRate = 100.25f;
    r.ShipEastRate = -45.125f;
    r.ShipDownRate = 3.14159274f;
    r.Alpha = 1e-05f;
    r.Beta = 1e20f;
    r.Gamma = 16777216.f;
    r.Pitch = 123456792.f;
    r.Roll = 0.001f;
    r.Yaw = bitsToSingle(0x00800000);  // smallest normal
    r.Mach = bitsToSingle(0x00000001); // smallest subnormal
    // Negative zero compares equal to zero but must keep its sign in the frame, as "-0".
    r.KIAS = -0.0f;
    r.VT = bitsToSingle(0x7f7fffff); // largest finite
    // A round float takes the exponent form when that is shorter: "1e+06" has 5 characters against
    // 7 for "1000000". The next value has no shorter exponent form and stays "1234000".
    r.GS = 1e6f;
    r.WindOffset = 1234000.f;
    r.NozzlePos = 0.3f;
    r.NozzlePos2 = 2.5e-3f;
    r.InternalFuel = bitsToSingle(0x7f800000); // +infinity
    r.ExternalFuel = bitsToSingle(0xff800000); // -infinity
    r.FuelFlow = bitsToSingle(0x7fc00000);     // quiet NaN
    r.RPM = bitsToSingle(0xffc00001);          // negative NaN with a payload
    r.RPM2 = 1e-4f;
    // The expected text shows these same bits. Arithmetic on the value could set the quiet bit and
    // turn it into 0x7fc00001.
    r.FTIT = bitsToSingle(0x7f800001); // signalling NaN
    r.FTIT2 = 0.0001234f;
    r.GearPos = -98765.4321f;
    // Floats of this size lie 32 apart, so the literal is stored as 299792448, and that is the
    // text expected.
    r.SpeedBrake = 299792458.f;
    r.EPUFuel = 6.02214076e23f;
    r.OilPressure = 1.0f / 3.0f;
    r.OilPressure2 = 2.0f / 3.0f;
    r.LightBits = INT32_MIN;
    r.HeadPitch = -1.0f;
    r.HeadRoll = 7.0f;
    r.HeadYaw = 65504.f;
    r.LightBits2 = INT32_MAX;
    r.LightBits3 = -1;
    r.ChaffCount = 0.15625f;
    r.FlareCount = 30.f;
    r.NoseGearPos = 1.f;
    r.LeftGearPos = 0.5f;
    r.RightGearPos = 0.75f;
    r.AdiIlsHorPos = -0.25f;
    r.AdiIlsVerPos = 0.125f;
    r.CourseState = 0;
    r.HeadingState = 7;
    // An integer field, so it is expected in full as "1000000", unlike the float 1e6f above.
    r.TotalStates = 1000000;
    r.CourseDeviation = 2.f;
    r.DesiredCourse = 359.5f;
    r.DistanceToBeacon = 12.75f;
    r.BearingToBeacon = 180.f;
    r.CurrentHeading = 90.5f;
    r.DesiredHeading = 270.25f;
    r.DeviationLimit = 10.f;
    r.HalfDeviationLimit = 5.f;
    r.LocalizerCourse = 45.f;
    r.AirBaseX = 512000.5f;
    r.AirBaseY = -1024.f;
    r.TotalValues = 3.f;
    r.TrimPitch = 0.0625f;
    r.TrimRoll = -0.0625f;
    r.TrimYaw = 0.03125f;
    r.HSIBits = 0x40000001;
    r.DEDLines = fixtureText(0);
    r.Invert = fixtureText(1);
    r.PFLLines = fixtureText(2);
    r.PFLInvert = fixtureText(3);
    r.UFCTChan = 103;
    r.AUXTChan = -7;
    r.RWRObjectCount = 0; // the lists are full length whatever it says
    for (int i = 0; i < 41; ++i) {
        r.RWRObjectCode[i] = (i - 20) * 1000;          // -20000 ... 20000
        r.Bearing[i] = i + 0.5f;                       // "0.5" ... "40.5"
        // The cast comes before the minus because integer -0 is plain 0, and the first entry would
        // lose its sign.
        r.MissileActivity[i] = -static_cast<float>(i); // "-0", "-1" ...
        r.MissileLaunch[i] = i * 0.25f;                // "0", "0.25" ...
        r.Selected[i] = static_cast<float>(i % 2);
        r.Lethality[i] = i * 1000.f; // "0", "1000", ...
        r.RWRObjectSpare[i] = 777.f; // never sent
    }
    // The last slot of each layout is never sent either.
    r.RWRObjectCode[40] = r.RWRObjectCode[20] = 999999;
    r.Bearing[40] = r.Bearing[20] = 999.f;
    r.FWDFuel = 1500.5f;
    r.AFTFuel = 2500.25f;
    r.Total = 4000.75f;
    r.LightBitsSet = 1;
    r.LightBits2Set = 2;
    r.LightBits3Set = 3;
    r.HSISet = 4;
    r.VersionNum = 42;
    return r;
}

// Writes a count of quarters as a decimal without trailing zeros: 7 gives 7 / 4 = 1 and remainder
// 3, so "1.75", and 8 gives "2". The count must not be negative, or the remainder would index
// before the table.
inline std::string quarters(int quarter) {
    static const char* const kFractions[] = {"", ".25", ".5", ".75"};
    return std::to_string(quarter / 4) + kFractions[quarter % 4];
}

// The 85 value texts of the fixture under a layout.
inline std::vector<std::string> fixtureValues(bool bms2, bool simActive) {
    // Built from iterators, the string has the full length of the field, NULs included; from a
    // char pointer it would stop at the first NUL.
    auto text = [](int which) {
        const RecordText t = fixtureText(which);
        return std::string(t.begin(), t.end());
    };
    // Joins entries 0 to length - 1 with slashes between them and none at the ends. BMS2 stops at
    // entry 19, the other layouts at entry 39.
    auto list = [&](auto entry) {
        const int length = bms2 ? 20 : 40;
        std::string joined;
        for (int i = 0; i < length; ++i)
            joined += (i ? "/" : "") + entry(i);
        return joined;
    };
    // Some fields are sent with their value under BMS2 only. The other layouts keep the position
    // and send "0", although the record holds a nonzero value, so the count of values stays the
    // same.
    const char* zeroOr = "0";
    return {
        "1234567.9",
        "-0.1",
        "1.5",
        "100.25",
        "-45.125",
        "3.1415927",
        "1e-05",
        "1e+20",
        "16777216",
        "123456792",
        "0.001",
        "1.1754944e-38",
        "1e-45",
        "-0",
        "3.4028235e+38",
        "1e+06",
        "1234000",
        "0.3",
        bms2 ? "0.0025" : zeroOr, // 18 NozzlePos2
        "Infinity",
        "-Infinity",
        "NaN(0x7fc00000)",
        "NaN(0xffc00001)",
        bms2 ? "1e-04" : zeroOr, // 23 RPM2
        "NaN(0x7f800001)",
        bms2 ? "0.0001234" : zeroOr, // 25 FTIT2
        "-98765.43",
        "299792448",
        "6.0221406e+23",
        "0.33333334",
        bms2 ? "0.6666667" : zeroOr, // 30 OilPressure2
        "-2147483648",
        "-1",
        "7",
        "65504",
        "2147483647",
        "-1",
        "0.15625",
        "30",
        "1",
        "0.5",
        "0.75",
        "-0.25",
        "0.125",
        "0",
        "7",
        "1000000",
        "2",
        "359.5",
        "12.75",
        "180",
        "90.5",
        "270.25",
        "10",
        "5",
        "45",
        "512000.5",
        "-1024",
        "3",
        "0.0625",
        "-0.0625",
        "0.03125",
        "1073741825",
        text(0),
        text(1),
        text(2),
        text(3),
        "103",
        "-7",
        "0",
        // Slot 20 holds the BMS2 layout's unsent last slot; the OF/AF lists send it.
        list([](int i) {
            // The formula would give 0 for slot 20, but the record overwrites that slot with
            // 999999. Under BMS2 the list ends at entry 19, "-1000", and this branch is not
            // reached.
            return i == 20 ? std::string("999999") : std::to_string((i - 20) * 1000);
        }),
        list([](int i) { return i == 20 ? std::string("999") : std::to_string(i) + ".5"; }),
        list([](int i) { return "-" + std::to_string(i); }),
        list([](int i) { return quarters(i); }),
        list([](int i) { return std::to_string(i % 2); }),
        list([](int i) { return i ? std::to_string(i) + "000" : std::string("0"); }),
        "1500.5",
        "2500.25",
        "4000.75",
        "1",
        "2",
        "3",
        "4",
        "42",
        simActive ? "1" : "0",
    };
}

// Puts a CR before each value and one after the last: "a" and "b" become CR a CR b CR, and an
// empty list becomes a single CR. Text values may hold CRs themselves, so splitting a frame at CRs
// does not give the list back.
inline std::string joinFrame(const std::vector<std::string>& values) {
    std::string frame;
    for (const auto& value : values)
        frame += '\r' + value;
    return frame + '\r';
}

} // namespace zavrix::test

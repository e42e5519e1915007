/*
 * Checks the synthetic flight that demoFlightRecord produces for a given time in seconds. The
 * tests ask for records at chosen times and verify that equal times give equal records, that
 * selected fields change, and that values stay within their ranges for an hour. No state is
 * carried from one call to the next.
 */
#include "demoflight.h"
#include "recordbytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

using namespace zavrix;
using namespace zavrix::test;

namespace {

TEST(DemoFlight, IsAPureFunctionOfTime) {
    for (const double seconds : {0.0, 12.5, 3599.95}) {
        // Comparing the encoded bytes checks the fields bit for bit in both layouts.
        for (const auto layout : {RecordLayout::OpenFalcon, RecordLayout::Bms2})
            EXPECT_EQ(encoded(layout, demoFlightRecord(seconds)),
                      encoded(layout, demoFlightRecord(seconds)))
                << seconds;
    }
}

TEST(DemoFlight, MovesOverTime) {
    const FlightRecord start = demoFlightRecord(0);
    const FlightRecord later = demoFlightRecord(1);
    EXPECT_NE(start.CurrentHeading, later.CurrentHeading);
    EXPECT_NE(start.LightBits, later.LightBits);
    EXPECT_NE(start.DEDLines, later.DEDLines); // the clock line
    EXPECT_LT(demoFlightRecord(100).InternalFuel, start.InternalFuel);
    EXPECT_NE(demoFlightRecord(0).RWRObjectCount, demoFlightRecord(15).RWRObjectCount);
}

// An hour of frames at an odd step, so wrap-arounds and the contacts' comings and goings are hit.
TEST(DemoFlight, StaysWithinItsRangesForAnHour) {
    // About 9,730 frames; the step is no divisor of a second, so the samples fall at varying
    // points within it.
    for (double seconds = 0; seconds < 3600; seconds += 0.37) {
        SCOPED_TRACE(seconds);
        const FlightRecord r = demoFlightRecord(seconds);
        ASSERT_GE(r.CurrentHeading, 0);
        ASSERT_LT(r.CurrentHeading, 360);
        ASSERT_GT(r.InternalFuel, 0);
        ASSERT_LE(r.InternalFuel, 7000);
        ASSERT_GE(r.GearPos, 0);
        ASSERT_LE(r.GearPos, 1);
        ASSERT_GE(r.ChaffCount, 1);
        // Exactly one light bit is lit at a time. The cast is needed because std::popcount takes
        // unsigned types only.
        ASSERT_EQ(std::popcount(static_cast<std::uint32_t>(r.LightBits)), 1);
        for (const float value : {r.ShipNorth, r.ShipEast, r.ShipDown, r.Yaw, r.Pitch, r.Mach})
            ASSERT_TRUE(std::isfinite(value));

        // Contacts fill the first RWRObjectCount slots, which fit the shorter BMS2 arrays.
        ASSERT_GE(r.RWRObjectCount, 3);
        ASSERT_LE(static_cast<std::size_t>(r.RWRObjectCount), kBms2RwrSlots);
        for (std::size_t slot = 0; slot < kMaxRwrSlots; ++slot) {
            // A slot has a nonzero code exactly when its index is below the count, so stale
            // contacts fail too. Bearings are checked in unused slots as well.
            const bool used = slot < static_cast<std::size_t>(r.RWRObjectCount);
            ASSERT_EQ(r.RWRObjectCode[slot] != 0, used) << slot;
            ASSERT_LE(std::abs(r.Bearing[slot]), 3.1416f);
        }

        // Every text row ends in NUL within its 26 bytes.
        for (const auto* text : {&r.DEDLines, &r.Invert, &r.PFLLines, &r.PFLInvert}) {
            // With 26-byte rows, row 0 is checked at index 25 and row 1 at index 51.
            for (std::size_t row = 0; row < kDemoTextRows; ++row)
                ASSERT_EQ((*text)[(row + 1) * kDemoTextRowLength - 1], '\0');
        }
    }
}

} // namespace

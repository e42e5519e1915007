/*
 * Pins down both record layouts and the code that reads and writes them. The field table is
 * compared with offsets written out by hand. Then bytes whose words encode their own position are
 * decoded and checked field by field, and encoding the decoded record must give the same bytes
 * again. The final test covers the mapping between memory models and their texts and codes.
 */
#include "flightdata/recordfields.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

using namespace zavrix;

namespace {

// Zero cannot mark an absent field because it is the real offset of ShipNorth.
constexpr int kAbsent = -1;

// The layouts part at NozzlePos2, which moves InternalFuel from 72 to 76. After four such extra
// fields Bms2 is 16 bytes ahead, until the arrays turn this round: 41 slots take 164 bytes and 21
// take 84, so Bearing sits at 768 + 164 = 932 in OpenFalcon but at 784 + 84 = 868 in Bms2.
struct ExpectedOffset {
    const char* name;
    int openFalcon;
    int bms2;
};

// The published byte offsets of both layouts.
const ExpectedOffset kOffsets[] = {
    {"ShipNorth", 0, 0},
    {"ShipEast", 4, 4},
    {"ShipDown", 8, 8},
    {"ShipNorthRate", 12, 12},
    {"ShipEastRate", 16, 16},
    {"ShipDownRate", 20, 20},
    {"Alpha", 24, 24},
    {"Beta", 28, 28},
    {"Gamma", 32, 32},
    {"Pitch", 36, 36},
    {"Roll", 40, 40},
    {"Yaw", 44, 44},
    {"Mach", 48, 48},
    {"KIAS", 52, 52},
    {"VT", 56, 56},
    {"GS", 60, 60},
    {"WindOffset", 64, 64},
    {"NozzlePos", 68, 68},
    {"NozzlePos2", kAbsent, 72},
    {"InternalFuel", 72, 76},
    {"ExternalFuel", 76, 80},
    {"FuelFlow", 80, 84},
    {"RPM", 84, 88},
    {"RPM2", kAbsent, 92},
    {"FTIT", 88, 96},
    {"FTIT2", kAbsent, 100},
    {"GearPos", 92, 104},
    {"SpeedBrake", 96, 108},
    {"EPUFuel", 100, 112},
    {"OilPressure", 104, 116},
    {"OilPressure2", kAbsent, 120},
    {"LightBits", 108, 124},
    {"HeadPitch", 112, 128},
    {"HeadRoll", 116, 132},
    {"HeadYaw", 120, 136},
    {"LightBits2", 124, 140},
    {"LightBits3", 128, 144},
    {"ChaffCount", 132, 148},
    {"FlareCount", 136, 152},
    {"NoseGearPos", 140, 156},
    {"LeftGearPos", 144, 160},
    {"RightGearPos", 148, 164},
    {"AdiIlsHorPos", 152, 168},
    {"AdiIlsVerPos", 156, 172},
    {"CourseState", 160, 176},
    {"HeadingState", 164, 180},
    {"TotalStates", 168, 184},
    {"CourseDeviation", 172, 188},
    {"DesiredCourse", 176, 192},
    {"DistanceToBeacon", 180, 196},
    {"BearingToBeacon", 184, 200},
    {"CurrentHeading", 188, 204},
    {"DesiredHeading", 192, 208},
    {"DeviationLimit", 196, 212},
    {"HalfDeviationLimit", 200, 216},
    {"LocalizerCourse", 204, 220},
    {"AirBaseX", 208, 224},
    {"AirBaseY", 212, 228},
    {"TotalValues", 216, 232},
    {"TrimPitch", 220, 236},
    {"TrimRoll", 224, 240},
    {"TrimYaw", 228, 244},
    {"HSIBits", 232, 248},
    {"DEDLines", 236, 252},
    {"Invert", 366, 382},
    {"PFLLines", 496, 512},
    {"PFLInvert", 626, 642},
    {"UFCTChan", 756, 772},
    {"AUXTChan", 760, 776},
    {"RWRObjectCount", 764, 780},
    {"RWRObjectCode", 768, 784},
    {"Bearing", 932, 868},
    {"MissileActivity", 1096, 952},
    {"MissileLaunch", 1260, 1036},
    {"Selected", 1424, 1120},
    {"Lethality", 1588, 1204},
    {"RWRObjectSpare", 1752, kAbsent},
    {"FWDFuel", 1916, 1288},
    {"AFTFuel", 1920, 1292},
    {"Total", 1924, 1296},
    {"LightBitsSet", 1928, 1300},
    {"LightBits2Set", 1932, 1304},
    {"LightBits3Set", 1936, 1308},
    {"HSISet", 1940, 1312},
    {"VersionNum", 1944, 1316},
};

// Maps the marker to the empty optional that fieldOffset gives for a field the layout lacks, so
// one comparison covers present and absent fields.
std::optional<std::size_t> expected(int offset) {
    return offset == kAbsent ? std::nullopt : std::optional<std::size_t>(offset);
}

// A record image in which every 4-byte word holds its own offset plus a marker, so that a
// field read from the wrong place shows up as the wrong number. Text fields hold letters with
// NULs in the middle and at the end.
std::vector<std::byte> fixtureBytes(std::size_t size) {
    std::vector<std::byte> bytes(size);
    // Both record sizes, 1948 and 1320, are multiples of 4, so no bytes are left over. The four
    // texts take 4 * 130 = 520 bytes together, which keeps the number fields after them on word
    // boundaries.
    for (std::size_t offset = 0; offset + 4 <= size; offset += 4) {
        // The word at offset 72 becomes 0x40000048. With the marker even the word at offset 0 is
        // nonzero, so a field that was never read cannot pass for a correct one.
        const std::uint32_t word = 0x40000000u + static_cast<std::uint32_t>(offset);
        std::memcpy(bytes.data() + offset, &word, 4); // little-endian host
    }
    return bytes;
}

// Takes a byte offset, not a word index. Copying avoids the alignment and aliasing rules that a
// pointer cast would break.
std::uint32_t wordAt(const std::vector<std::byte>& bytes, std::size_t offset) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + offset, 4);
    return word;
}

// "DED" gives D, E, D, NUL, Z, then NULs up to the ! in byte 129. Clearing the field first
// provides the NUL after the prefix. A prefix may have at most 127 characters, or Z would reach
// the last byte or leave the field.
void writeText(std::vector<std::byte>& bytes, std::size_t offset, const char* prefix) {
    std::memset(bytes.data() + offset, 0, kTextLength);
    const std::size_t length = std::strlen(prefix);
    std::memcpy(bytes.data() + offset, prefix, length);
    // A NUL in the middle, then more characters that must survive it.
    bytes[offset + length + 1] = std::byte{'Z'};
    bytes[offset + kTextLength - 1] = std::byte{'!'};
}

} // namespace

TEST(RecordFields, EveryFieldSitsAtItsPublishedOffset) {
    // This has to stop the test on a mismatch, because the loop uses one index for both tables and
    // could run past the end of kOffsets.
    ASSERT_EQ(std::size(kOffsets), kRecordFields.size());
    for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
        const auto& row = kOffsets[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kRecordFields[i].name, row.name) << "field order";
        EXPECT_EQ(fieldOffset(RecordLayout::OpenFalcon, row.name), expected(row.openFalcon));
        EXPECT_EQ(fieldOffset(RecordLayout::Bms2, row.name), expected(row.bms2));
    }
}

TEST(RecordFields, LayoutTotals) {
    for (const auto& [layout, size, fields] :
         {std::tuple{RecordLayout::OpenFalcon, kOpenFalconSize, 81},
          std::tuple{RecordLayout::Bms2, kBms2Size, 84}}) {
        std::size_t total = 0;
        int count = 0;
        for (const auto& field : kRecordFields) {
            // The sum runs over all fields, including those the layout lacks, so it matches the
            // record size only if an absent field has width 0 and the fields leave no gaps.
            total += fieldWidth(layout, field);
            count += hasField(layout, field) ? 1 : 0;
        }
        EXPECT_EQ(total, size);
        EXPECT_EQ(count, fields);
    }
    // OF and AF have records of the same size; only BMS2 differs.
    EXPECT_EQ(recordSize(MemoryModel::OF), 1948u);
    EXPECT_EQ(recordSize(MemoryModel::AF), 1948u);
    EXPECT_EQ(recordSize(MemoryModel::BMS2), 1320u);
}

class DecodeFixture : public ::testing::TestWithParam<RecordLayout> {};

TEST_P(DecodeFixture, EveryValueComesFromItsOwnBytes) {
    const RecordLayout layout = GetParam();
    auto bytes = fixtureBytes(recordSize(layout));
    // Each text field gets a prefix of its own, so two texts read from each other's place do not
    // go unnoticed.
    const std::size_t ded = *fieldOffset(layout, "DEDLines");
    writeText(bytes, ded, "DED");
    writeText(bytes, *fieldOffset(layout, "Invert"), "INV");
    writeText(bytes, *fieldOffset(layout, "PFLLines"), "PFL");
    writeText(bytes, *fieldOffset(layout, "PFLInvert"), "PFI");
    // NaN and infinity patterns are values like any other.
    const std::size_t pitch = *fieldOffset(layout, "Pitch");
    const std::size_t roll = *fieldOffset(layout, "Roll");
    const std::size_t yaw = *fieldOffset(layout, "Yaw");
    // 0x7fa00001 has all exponent bits set and the top mantissa bit clear, which makes it
    // signalling; 0xffc12345 has that bit and the sign bit set. They are kept as integers and
    // copied as bytes because passing them through float operations could alter the signalling
    // one.
    const std::uint32_t signallingNaN = 0x7fa00001u, negativeQuietNaN = 0xffc12345u,
                        infinity = 0x7f800000u;
    std::memcpy(bytes.data() + pitch, &signallingNaN, 4);
    std::memcpy(bytes.data() + roll, &negativeQuietNaN, 4);
    std::memcpy(bytes.data() + yaw, &infinity, 4);

    FlightRecord record;
    record.NozzlePos2 = 123.0f; // must be replaced too (by zero under OF)
    decodeRecord(layout, bytes, record);

    const std::size_t slots = rwrSlots(layout);
    for (const auto& field : kRecordFields) {
        SCOPED_TRACE(std::string(field.name));
        // An absent field has no offset, so it must be dealt with before fieldOffset is
        // dereferenced below. Under OpenFalcon this is where NozzlePos2, set to 123 above, must
        // have come back as zero.
        if (!hasField(layout, field)) {
            if (field.type == FieldType::Single) {
                EXPECT_EQ(record.*std::get<float FlightRecord::*>(field.member), 0.0f);
            }
            continue;
        }
        const std::size_t offset = *fieldOffset(layout, field.name);
        // The type decides which pointer to member is fetched. If the table paired a type with the
        // wrong kind of member, std::get would throw and the test would fail.
        switch (field.type) {
        case FieldType::Single:
            // Bits are compared because a NaN is unequal even to itself as a float.
            EXPECT_EQ(
                std::bit_cast<std::uint32_t>(record.*std::get<float FlightRecord::*>(field.member)),
                wordAt(bytes, offset));
            break;
        case FieldType::Long:
            EXPECT_EQ(static_cast<std::uint32_t>(
                          record.*std::get<std::int32_t FlightRecord::*>(field.member)),
                      wordAt(bytes, offset));
            break;
        case FieldType::Text:
            // memcmp covers all 130 bytes, whereas a string comparison would stop at the first NUL
            // and miss the Z and the !.
            EXPECT_EQ(
                std::memcmp((record.*std::get<RecordText FlightRecord::*>(field.member)).data(),
                            bytes.data() + offset, kTextLength),
                0);
            break;
        case FieldType::LongArray: {
            const auto& array = record.*std::get<RwrLongs FlightRecord::*>(field.member);
            // Runs over the full capacity, not just the layout's slots, so under Bms2 elements 21
            // and up are checked to be zero.
            for (std::size_t i = 0; i < kMaxRwrSlots; ++i)
                EXPECT_EQ(static_cast<std::uint32_t>(array[i]),
                          i < slots ? wordAt(bytes, offset + 4 * i) : 0u);
            break;
        }
        case FieldType::SingleArray: {
            const auto& array = record.*std::get<RwrSingles FlightRecord::*>(field.member);
            for (std::size_t i = 0; i < kMaxRwrSlots; ++i)
                EXPECT_EQ(std::bit_cast<std::uint32_t>(array[i]),
                          i < slots ? wordAt(bytes, offset + 4 * i) : 0u);
            break;
        }
        }
    }
    // Spot checks a reader of the layout tables would make by hand.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(record.Pitch), signallingNaN);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(record.Roll), negativeQuietNaN);
    EXPECT_TRUE(std::isinf(record.Yaw));
    EXPECT_EQ(record.DEDLines[0], 'D');
    EXPECT_EQ(record.DEDLines[3], '\0');
    EXPECT_EQ(record.DEDLines[4], 'Z');
    EXPECT_EQ(record.DEDLines[kTextLength - 1], '!');
    // The last slot shows an array length that is off by one. In Bms2 it is read at 1204 + 4 * 20
    // = 1284, directly before FWDFuel at 1288.
    const std::size_t lastSlot = slots - 1;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(record.Lethality[lastSlot]),
              wordAt(bytes, *fieldOffset(layout, "Lethality") + 4 * lastSlot));
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, DecodeFixture,
                         ::testing::Values(RecordLayout::OpenFalcon, RecordLayout::Bms2),
                         [](const auto& info) {
                             return info.param == RecordLayout::Bms2 ? "BMS2" : "OpenFalcon";
                         });

TEST(RecordFields, SameBytesMeanDifferentFieldsPerLayout) {
    const auto bytes = fixtureBytes(kOpenFalconSize);
    FlightRecord openFalcon, bms2;
    decodeRecord(RecordLayout::OpenFalcon, bytes, openFalcon);
    // Trims the 1948-byte buffer to the 1320 bytes of a Bms2 record. Both decodes start at the
    // same first byte, so the word at 72 is InternalFuel in one record and NozzlePos2 in the
    // other.
    decodeRecord(RecordLayout::Bms2, std::span(bytes).first(kBms2Size), bms2);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(openFalcon.InternalFuel), wordAt(bytes, 72));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(bms2.NozzlePos2), wordAt(bytes, 72));
    EXPECT_EQ(static_cast<std::uint32_t>(openFalcon.UFCTChan), wordAt(bytes, 756));
    EXPECT_EQ(static_cast<std::uint32_t>(bms2.UFCTChan), wordAt(bytes, 772));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(openFalcon.FWDFuel), wordAt(bytes, 1916));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(bms2.FWDFuel), wordAt(bytes, 1288));
}

TEST(RecordFields, EncodeIsTheInverseOfDecode) {
    for (const auto layout : {RecordLayout::OpenFalcon, RecordLayout::Bms2}) {
        auto bytes = fixtureBytes(recordSize(layout));
        // The text has characters after a NUL, so a codec that cut it there would lose bytes and
        // fail the comparison.
        writeText(bytes, *fieldOffset(layout, "PFLLines"), "X");
        FlightRecord record;
        decodeRecord(layout, bytes, record);
        // Starts out zeroed while the fixture's number words are all nonzero, so a number field
        // that encodeRecord left out would show up as a difference.
        std::vector<std::byte> again(bytes.size());
        encodeRecord(layout, record, again);
        EXPECT_EQ(again, bytes);
    }
}

TEST(RecordFields, WrongSizeIsRejected) {
    FlightRecord record;
    // With 1947 bytes just the last byte of VersionNum, at 1944 to 1947, is cut off. Even this
    // smallest shortfall must be refused.
    const std::vector<std::byte> shortBytes(kOpenFalconSize - 1);
    EXPECT_THROW(decodeRecord(RecordLayout::OpenFalcon, shortBytes, record), std::invalid_argument);
}

TEST(MemoryModels, DisplayTextsMapExactly) {
    struct Case {
        const char* text;
        std::optional<MemoryModel> model;
    };
    // Matching is exact: another letter case, a trailing blank, an empty text or the short code in
    // place of the display text gives no model.
    const Case cases[] = {
        {"Open Falcon", MemoryModel::OF},
        {"BMS 2.x", MemoryModel::BMS2},
        {"Allied Force", MemoryModel::AF},
        {"open falcon", std::nullopt},
        {"BMS 2.X", std::nullopt},
        {"Allied Force ", std::nullopt},
        {"", std::nullopt},
        {"OF", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(modelFromDisplayText(c.text), c.model);
    }
    // Every model must come back from its own text and its own code, which also rules out two
    // models sharing either.
    for (const auto model : kAllMemoryModels) {
        EXPECT_EQ(modelFromDisplayText(modelDisplayText(model)), model);
        EXPECT_EQ(modelFromCode(modelCode(model)), model);
    }
    EXPECT_EQ(modelCode(MemoryModel::BMS2), "BMS2");
}

/*
 * Converts between the simulator's packed little-endian bytes and FlightRecord, driven by one
 * ordered table. Decoding, encoding and offset lookup walk that table from the top and advance by
 * fieldWidth() for the fields the layout has; a field it lacks takes no bytes and leaves no gap.
 * The member pointer in a row selects how its bytes are copied, while the row's type selects how
 * far to advance, so the two must agree. Both conversions demand a buffer of exactly the layout's
 * record size.
 */
#include "flightdata/recordfields.h"

#include "common/overloaded.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace zavrix {
namespace {

using R = FlightRecord;
constexpr auto S = FieldType::Single;
constexpr auto L = FieldType::Long;
constexpr auto T = FieldType::Text;
constexpr auto LA = FieldType::LongArray;
constexpr auto SA = FieldType::SingleArray;
constexpr auto Both = FieldPresence::Both;
constexpr auto BmsOnly = FieldPresence::Bms2Only;
constexpr auto OfOnly = FieldPresence::OpenFalconOnly;

// One token supplies both the published name and the member pointer, so they cannot drift apart.
// The type is given by hand and must match the member: S on a RecordText member would copy 130
// bytes but advance only 4.
#define ZF(name, type, presence)                                                                   \
    RecordField {                                                                                  \
#name, type, presence, &R::name                                                            \
    }

} // namespace

// Row order is the byte order of the record, so adding or removing a row shifts the fields after
// it. The widths must add up to the record sizes: OpenFalcon has 70 scalars, 4 texts and 7 arrays
// of 41, 280 + 520 + 1148 = 1948 bytes; Bms2 has 74 scalars, 4 texts and 6 arrays of 21, 296 + 520
// + 504 = 1320.
const std::array<RecordField, 85> kRecordFields{{
    ZF(ShipNorth, S, Both),
    ZF(ShipEast, S, Both),
    ZF(ShipDown, S, Both),
    ZF(ShipNorthRate, S, Both),
    ZF(ShipEastRate, S, Both),
    ZF(ShipDownRate, S, Both),
    ZF(Alpha, S, Both),
    ZF(Beta, S, Both),
    ZF(Gamma, S, Both),
    ZF(Pitch, S, Both),
    ZF(Roll, S, Both),
    ZF(Yaw, S, Both),
    ZF(Mach, S, Both),
    ZF(KIAS, S, Both),
    ZF(VT, S, Both),
    ZF(GS, S, Both),
    ZF(WindOffset, S, Both),
    ZF(NozzlePos, S, Both),
    ZF(NozzlePos2, S, BmsOnly),
    ZF(InternalFuel, S, Both),
    ZF(ExternalFuel, S, Both),
    ZF(FuelFlow, S, Both),
    ZF(RPM, S, Both),
    ZF(RPM2, S, BmsOnly),
    ZF(FTIT, S, Both),
    ZF(FTIT2, S, BmsOnly),
    ZF(GearPos, S, Both),
    ZF(SpeedBrake, S, Both),
    ZF(EPUFuel, S, Both),
    ZF(OilPressure, S, Both),
    ZF(OilPressure2, S, BmsOnly),
    ZF(LightBits, L, Both),
    ZF(HeadPitch, S, Both),
    ZF(HeadRoll, S, Both),
    ZF(HeadYaw, S, Both),
    ZF(LightBits2, L, Both),
    ZF(LightBits3, L, Both),
    ZF(ChaffCount, S, Both),
    ZF(FlareCount, S, Both),
    ZF(NoseGearPos, S, Both),
    ZF(LeftGearPos, S, Both),
    ZF(RightGearPos, S, Both),
    ZF(AdiIlsHorPos, S, Both),
    ZF(AdiIlsVerPos, S, Both),
    ZF(CourseState, L, Both),
    ZF(HeadingState, L, Both),
    ZF(TotalStates, L, Both),
    ZF(CourseDeviation, S, Both),
    ZF(DesiredCourse, S, Both),
    ZF(DistanceToBeacon, S, Both),
    ZF(BearingToBeacon, S, Both),
    ZF(CurrentHeading, S, Both),
    ZF(DesiredHeading, S, Both),
    ZF(DeviationLimit, S, Both),
    ZF(HalfDeviationLimit, S, Both),
    ZF(LocalizerCourse, S, Both),
    ZF(AirBaseX, S, Both),
    ZF(AirBaseY, S, Both),
    ZF(TotalValues, S, Both),
    ZF(TrimPitch, S, Both),
    ZF(TrimRoll, S, Both),
    ZF(TrimYaw, S, Both),
    ZF(HSIBits, L, Both),
    ZF(DEDLines, T, Both),
    ZF(Invert, T, Both),
    ZF(PFLLines, T, Both),
    ZF(PFLInvert, T, Both),
    ZF(UFCTChan, L, Both),
    ZF(AUXTChan, L, Both),
    ZF(RWRObjectCount, L, Both),
    ZF(RWRObjectCode, LA, Both),
    ZF(Bearing, SA, Both),
    ZF(MissileActivity, SA, Both),
    ZF(MissileLaunch, SA, Both),
    ZF(Selected, SA, Both),
    ZF(Lethality, SA, Both),
    ZF(RWRObjectSpare, SA, OfOnly),
    ZF(FWDFuel, S, Both),
    ZF(AFTFuel, S, Both),
    ZF(Total, S, Both),
    ZF(LightBitsSet, L, Both),
    ZF(LightBits2Set, L, Both),
    ZF(LightBits3Set, L, Both),
    ZF(HSISet, L, Both),
    ZF(VersionNum, L, Both),
}};

#undef ZF

namespace {

// Copies instead of casting the pointer, since a byte span promises no alignment for a 32-bit
// read.
std::uint32_t readLE32(const std::byte* p) {
    std::uint32_t value = 0;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap32(value);
    return value;
}

void writeLE32(std::byte* p, std::uint32_t value) {
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap32(value);
    std::memcpy(p, &value, sizeof value);
}

// Bit-for-bit: a NaN payload or signalling NaN goes through unchanged.
float singleFromBits(std::uint32_t bits) {
    return std::bit_cast<float>(bits);
}
// Keeps the bit pattern, so 0xFFFFFFFF becomes -1.
std::int32_t longFromBits(std::uint32_t bits) {
    return static_cast<std::int32_t>(bits);
}

} // namespace

bool hasField(RecordLayout layout, const RecordField& field) {
    switch (field.presence) {
    case FieldPresence::Both:
        return true;
    case FieldPresence::Bms2Only:
        return layout == RecordLayout::Bms2;
    case FieldPresence::OpenFalconOnly:
        return layout == RecordLayout::OpenFalcon;
    }
    return false;
}

// An array takes 4 * 21 = 84 bytes in Bms2 and 4 * 41 = 164 in OpenFalcon.
std::size_t fieldWidth(RecordLayout layout, const RecordField& field) {
    if (!hasField(layout, field))
        return 0;
    switch (field.type) {
    case FieldType::Single:
    case FieldType::Long:
        return 4;
    case FieldType::Text:
        return kTextLength;
    case FieldType::LongArray:
    case FieldType::SingleArray:
        return 4 * rwrSlots(layout);
    }
    return 0;
}

// Points into the static table, so the result stays valid and its distance from the first row is
// the field's index; nullptr for an unknown name.
const RecordField* findField(std::string_view name) {
    for (const auto& field : kRecordFields) {
        if (field.name == name)
            return &field;
    }
    return nullptr;
}

// Sums the widths of the rows before the name. InternalFuel follows 18 shared scalars, so it is at
// 72 in OpenFalcon, but at 76 in Bms2, where NozzlePos2 takes the 4 bytes before it. An unknown
// name and a field the layout lacks both give nullopt.
std::optional<std::size_t> fieldOffset(RecordLayout layout, std::string_view name) {
    std::size_t offset = 0;
    for (const auto& field : kRecordFields) {
        if (field.name == name)
            return hasField(layout, field) ? std::optional(offset) : std::nullopt;
        offset += fieldWidth(layout, field);
    }
    return std::nullopt;
}

void decodeRecord(RecordLayout layout, std::span<const std::byte> bytes, FlightRecord& out) {
    if (bytes.size() != recordSize(layout))
        throw std::invalid_argument("record has the wrong size for its layout");
    // Filled from zero and assigned at the end, so absent fields and, in Bms2, slots 21 to 40 come
    // out as zero whatever out held before; a wrong size throws with out untouched.
    FlightRecord record;
    const std::size_t slots = rwrSlots(layout);
    const std::byte* cursor = bytes.data();
    for (const auto& field : kRecordFields) {
        if (!hasField(layout, field))
            continue;
        // The variant's alternative picks the lambda; a new member type does not compile until it
        // has one here and in encodeRecord().
        std::visit(
            Overloaded{
                [&](float R::*m) { record.*m = singleFromBits(readLE32(cursor)); },
                [&](std::int32_t R::*m) { record.*m = longFromBits(readLE32(cursor)); },
                [&](RecordText R::*m) { std::memcpy((record.*m).data(), cursor, kTextLength); },
                [&](RwrLongs R::*m) {
                    for (std::size_t i = 0; i < slots; ++i)
                        (record.*m)[i] = longFromBits(readLE32(cursor + 4 * i));
                },
                [&](RwrSingles R::*m) {
                    for (std::size_t i = 0; i < slots; ++i)
                        (record.*m)[i] = singleFromBits(readLE32(cursor + 4 * i));
                },
            },
            field.member);
        cursor += fieldWidth(layout, field);
    }
    out = record;
}

// Mirror of decodeRecord(): fills the whole of out, but drops values the layout has no room for,
// such as slots 21 to 40 or RWRObjectSpare in Bms2.
void encodeRecord(RecordLayout layout, const FlightRecord& record, std::span<std::byte> out) {
    if (out.size() != recordSize(layout))
        throw std::invalid_argument("record buffer has the wrong size for its layout");
    const std::size_t slots = rwrSlots(layout);
    std::byte* cursor = out.data();
    for (const auto& field : kRecordFields) {
        if (!hasField(layout, field))
            continue;
        std::visit(
            Overloaded{
                [&](float R::*m) { writeLE32(cursor, std::bit_cast<std::uint32_t>(record.*m)); },
                [&](std::int32_t R::*m) {
                    writeLE32(cursor, static_cast<std::uint32_t>(record.*m));
                },
                [&](RecordText R::*m) { std::memcpy(cursor, (record.*m).data(), kTextLength); },
                [&](RwrLongs R::*m) {
                    for (std::size_t i = 0; i < slots; ++i)
                        writeLE32(cursor + 4 * i, static_cast<std::uint32_t>((record.*m)[i]));
                },
                [&](RwrSingles R::*m) {
                    for (std::size_t i = 0; i < slots; ++i)
                        writeLE32(cursor + 4 * i, std::bit_cast<std::uint32_t>((record.*m)[i]));
                },
            },
            field.member);
        cursor += fieldWidth(layout, field);
    }
}

} // namespace zavrix

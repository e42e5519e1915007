#pragma once

#include "flightdata/flightrecord.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace zavrix {

enum class FieldType { Single, Long, Text, LongArray, SingleArray };

constexpr bool isArray(FieldType type) {
    return type == FieldType::LongArray || type == FieldType::SingleArray;
}

// Which layouts carry a field. The second-engine values exist only in BMS2, RWRObjectSpare only
// in OF/AF.
enum class FieldPresence { Both, Bms2Only, OpenFalconOnly };

using FieldMember =
    std::variant<float FlightRecord::*, std::int32_t FlightRecord::*, RecordText FlightRecord::*,
                 RwrLongs FlightRecord::*, RwrSingles FlightRecord::*>;

struct RecordField {
    std::string_view name;
    FieldType type;
    FieldPresence presence;
    FieldMember member;
};

// Every field of both layouts in byte order. The layouts have no padding, so each field starts
// where the one before it (present in that layout) ends; offsets and sizes follow from this table.
extern const std::array<RecordField, 85> kRecordFields;

bool hasField(RecordLayout layout, const RecordField& field);
std::size_t fieldWidth(RecordLayout layout, const RecordField& field);
const RecordField* findField(std::string_view name);
// Byte offset of a field in a layout; nullopt when the name is unknown or absent there.
std::optional<std::size_t> fieldOffset(RecordLayout layout, std::string_view name);

// Decodes exactly recordSize(layout) bytes (little-endian) into a whole new record: every field is
// replaced, fields the layout lacks become zero. Throws std::invalid_argument on a wrong size.
void decodeRecord(RecordLayout layout, std::span<const std::byte> bytes, FlightRecord& out);
// The inverse, for the simulator stand-in and the tests. out must hold recordSize(layout) bytes.
void encodeRecord(RecordLayout layout, const FlightRecord& record, std::span<std::byte> out);

} // namespace zavrix

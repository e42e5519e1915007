#pragma once

#include "flightdata/recordfields.h"
#include "formats/framefields.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zavrix {

enum class ElementKind { Single, Long, Text, Zero, Flag, SingleList, LongList };

// One element of the frame under a record layout. name is the record field it carries (for a
// zero element, the field this layout lacks; "SimActive" for the flag).
struct FrameElement {
    std::string_view name;
    ElementKind kind;
    std::size_t recordOffset; // byte offset of the value in FlightRecord; unused for Zero, Flag
};

// The element table of a layout: "OF" and "AF" share the OpenFalcon one.
const std::array<FrameElement, FrameFields::kElementCount>& frameElements(RecordLayout layout);

// Entries of each RWR list: the array's slots except the last (40 or 20).
constexpr std::size_t frameListLength(RecordLayout layout) {
    return rwrSlots(layout) - 1;
}

// Builds the frame of one record copy into fields, overwriting all 85 elements. A pure function
// of its arguments.
void encodeFrame(const FlightRecord& record, RecordLayout layout, bool simActive,
                 FrameFields& fields);

// The same, as bytes (for tests and tools).
std::string frameBytes(const FlightRecord& record, RecordLayout layout, bool simActive);

} // namespace zavrix

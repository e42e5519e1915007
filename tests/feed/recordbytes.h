/*
 * Turns a FlightRecord into its encoded bytes and picks words and texts out of them, so that tests
 * compare the record as it is laid out in bytes.
 */
#pragma once

#include "flightdata/recordfields.h"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace zavrix::test {

inline std::vector<std::byte> encoded(RecordLayout layout, const FlightRecord& record) {
    std::vector<std::byte> bytes(recordSize(layout));
    encodeRecord(layout, record, bytes);
    return bytes;
}

// The little-endian word of a field (or of one of its elements) as the record bytes hold it.
inline std::uint32_t wordAt(const std::vector<std::byte>& bytes, RecordLayout layout,
                            std::string_view field, std::size_t element = 0) {
    // The offset is dereferenced unchecked, so the layout must have the field. OpenFalcon's
    // Bearing[3] is read at 932 + 12 = 944.
    const std::size_t at = *fieldOffset(layout, field) + 4 * element;
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i)
        word |= std::to_integer<std::uint32_t>(bytes.at(at + i)) << (8 * i);
    return word;
}

inline std::string textAt(const std::vector<std::byte>& bytes, RecordLayout layout,
                          std::string_view field) {
    const auto* first = reinterpret_cast<const char*>(bytes.data()) + *fieldOffset(layout, field);
    return std::string(first, kTextLength);
}

// Comparing bits tells NaN payloads and signed zeros apart, which float equality cannot.
inline std::uint32_t bitsOf(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

} // namespace zavrix::test

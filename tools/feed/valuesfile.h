#pragma once

#include "flightdata/flightrecord.h"
#include "flightdata/recordfields.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zavrix {

// A values file names field values for a record, one `Field=value` per line:
//   KIAS=350.5             a single: decimal (inf, nan too), or 0x and up to 8 hex digits for
//                          the exact bit pattern (0x7fc00001 is a quiet NaN with payload 1)
//   LightBits=0x80000001   a long: decimal -2147483648..2147483647, or 0x and up to 8 hex digits
//   DEDLines="UHF\0COM\n"  a text in double quotes with \n \r \t \0 \\ \" \xNN, at most 130 bytes,
//                          padded with NULs to 130
//   Bearing=1.5/2/3        array elements from 0 on, separated by /
//   Bearing[40]=9          array elements from 40 on
// Blank lines and lines starting with # are skipped, and a # after a value starts a comment
// (inside a quoted text it is text); a CR before the line end is dropped.
// Every line changes exactly the elements it names; a later line wins over an earlier one.
class ValuesFile {
public:
    // Throws ValuesFileError for the first line that cannot be used. The layout decides which
    // fields exist and how many elements an array has.
    static ValuesFile parse(std::string_view text, RecordLayout layout);

    void applyTo(FlightRecord& record) const;
    // The values applied to an all-zero record.
    FlightRecord record() const;
    bool empty() const { return m_settings.empty(); }

private:
    struct Setting {
        const RecordField* field = nullptr;
        std::size_t firstElement = 0;
        std::vector<std::uint32_t> words; // numbers as their 32-bit patterns
        RecordText text{};
    };
    std::vector<Setting> m_settings;
};

class ValuesFileError : public std::runtime_error {
public:
    ValuesFileError(int line, const std::string& message);
    int line() const { return m_line; } // 1-based
    const std::string& message() const { return m_message; }

private:
    int m_line;
    std::string m_message;
};

} // namespace zavrix

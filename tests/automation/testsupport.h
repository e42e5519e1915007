#pragma once

#include "automation/clsflightdata.h"
#include "flightdata/recordfields.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <ostream>

// Readable QString and QByteArray values in GoogleTest's messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << "bytes(" << bytes.size() << ") \""
        << bytes.left(200).toPercentEncoding(" ").toStdString() << '"';
}

namespace zavrix::testing {

// Keeps every report instead of showing it; answers OK at once.
class RecordingReporter final : public ErrorReporter {
public:
    void present(const ErrorReport& report) override { reports.push_back(report); }
    std::vector<ErrorReport> reports;
};

// Bit patterns that catch a lost payload, a quieted NaN or a flushed subnormal.
inline constexpr std::uint32_t kAwkwardSingles[] = {
    0x7f800001u, // signalling NaN
    0xffa5a5a5u, // negative signalling NaN with payload
    0x7fc0beefu, // quiet NaN with payload
    0x00000001u, // smallest subnormal
    0x807fffffu, // negative largest subnormal
    0x7f800000u, // infinity
    0x80000000u, // -0
    0x3f800000u, // 1.0
};

// A record in which every field of every layout holds a value no other field holds, floats
// cycling through awkward patterns, and texts with a NUL in the middle and NULs at the end.
inline FlightRecord distinctRecord(std::uint32_t seed) {
    FlightRecord record;
    std::uint32_t counter = seed * 100000u;
    const auto nextSingle = [&] {
        ++counter;
        const std::uint32_t awkward = kAwkwardSingles[counter % std::size(kAwkwardSingles)];
        // Keep the class of the pattern but make the low bits unique.
        return std::bit_cast<float>((awkward & 0xfff00000u) | ((counter & 0xffffu) << 1) | 1u);
    };
    for (const RecordField& field : kRecordFields) {
        std::visit(
            [&](auto FlightRecord::*member) {
                using T = std::remove_reference_t<decltype(record.*member)>;
                if constexpr (std::is_same_v<T, float>) {
                    record.*member = nextSingle();
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    record.*member = -static_cast<std::int32_t>(++counter);
                } else if constexpr (std::is_same_v<T, RecordText>) {
                    const std::string text = std::string(field.name) + " " +
                                             std::to_string(++counter) + '\0' + "after NUL";
                    auto& bytes = record.*member;
                    bytes.fill('\0');
                    std::memcpy(bytes.data(), text.data(), text.size());
                } else if constexpr (std::is_same_v<T, RwrLongs>) {
                    for (auto& element : record.*member)
                        element = static_cast<std::int32_t>(++counter);
                } else {
                    for (auto& element : record.*member)
                        element = nextSingle();
                }
            },
            field.member);
    }
    return record;
}

inline std::uint32_t bitsOf(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

} // namespace zavrix::testing

/*
 * Builds one fully populated flight record for the benchmarks by walking the field table and
 * drawing a value for each listed member according to its C++ type. All draws come from a single
 * generator in table order, so with one standard library the same seed gives the same record,
 * while reordering the table changes the values.
 */
#pragma once

#include "flightdata/flightrecord.h"
#include "flightdata/recordfields.h"

#include <cstdint>
#include <random>
#include <variant>

namespace zavrix::bench {

// A record in which every single needs many digits (as flight data does: positions, rates,
// angles), every integer is large and every text is full.
inline FlightRecord busyRecord(std::uint32_t seed = 20240601) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> magnitude(-4.0f, 6.0f);
    std::uniform_real_distribution<float> mantissa(1.0f, 10.0f);
    auto single = [&] {
        // The floor makes the exponent a whole number from -4 to 5: a mantissa of 3.7 with a
        // magnitude of -1.2 gives 3.7 * 10^-2 = 0.037.
        const float value = mantissa(random) * std::pow(10.0f, std::floor(magnitude(random)));
        return (random() & 1) ? -value : value;
    };
    auto integer = [&] { return static_cast<std::int32_t>(random()); };
    FlightRecord record;
    for (const auto& field : kRecordFields) {
        std::visit(
            [&](auto member) {
                auto& value = record.*member;
                using T = std::decay_t<decltype(value)>;
                // The last branch takes whatever type is left as an array of integers, so a new
                // field type needs its own branch unless it is one.
                if constexpr (std::is_same_v<T, float>)
                    value = single();
                else if constexpr (std::is_same_v<T, std::int32_t>)
                    value = integer();
                else if constexpr (std::is_same_v<T, RecordText>)
                    for (auto& c : value)
                        c = static_cast<char>('A' + random() % 26);
                else if constexpr (std::is_same_v<T, RwrSingles>)
                    for (auto& v : value)
                        v = single();
                else
                    for (auto& v : value)
                        v = integer();
            },
            field.member);
    }
    return record;
}

} // namespace zavrix::bench

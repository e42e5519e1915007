#pragma once

// The record the simulator stand-in writes with --record: every word follows from the first, a
// counter, so that a reader can tell a record the stand-in wrote from one it never wrote (all
// zeros, or a mix of two of its writes). Plain C++, shared by the stand-in and the Linux tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace zavrix::bridge::test {

inline constexpr std::size_t kStandInRecordWords = 32;
inline constexpr std::size_t kStandInRecordSize = kStandInRecordWords * sizeof(std::uint64_t);

using StandInRecord = std::array<std::uint64_t, kStandInRecordWords>;

// splitmix64: neighbouring counters give words that differ everywhere.
constexpr std::uint64_t standInWord(std::uint64_t counter, std::size_t index) {
    std::uint64_t z = counter * kStandInRecordWords + index + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// counter starts at 1: no written record is all zeros.
constexpr StandInRecord standInRecord(std::uint64_t counter) {
    StandInRecord record{};
    record[0] = counter;
    for (std::size_t i = 1; i < kStandInRecordWords; ++i)
        record[i] = standInWord(counter, i);
    return record;
}

enum class StandInRecordKind { Written, AllZero, NeverWritten };

inline StandInRecordKind
classifyStandInRecord(std::span<const std::byte, kStandInRecordSize> bytes) {
    StandInRecord record;
    std::memcpy(record.data(), bytes.data(), bytes.size());
    if (record == StandInRecord{})
        return StandInRecordKind::AllZero;
    return record[0] != 0 && record == standInRecord(record[0]) ? StandInRecordKind::Written
                                                                : StandInRecordKind::NeverWritten;
}

} // namespace zavrix::bridge::test

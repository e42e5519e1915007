#pragma once

#include "flightdata/freshness.h"
#include "flightdata/memorymodel.h"
#include "formats/recording.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zavrix {

// A file of garbage may hold a damage every few bytes: summaries and answers keep the first.
inline constexpr std::size_t kMaxDamageListed = 20;

// What zavrix-record info says of a recording: its start and part, the models and states it
// holds, the times and ticks it spans, its chunks, its size and the damage found.
struct RecordingSummary {
    std::optional<recording::FileHeader> header; // nullopt: the file header cannot be read
    std::vector<MemoryModel> models;             // in the order OF, BMS2, AF
    std::uint64_t ticks = 0;                     // samples recorded
    std::uint64_t firstTick = 0;
    std::uint64_t lastTick = 0;
    std::int64_t firstUs = 0; // since the flight's start, microseconds
    std::int64_t lastUs = 0;
    std::array<std::uint64_t, 3> states{}; // samples per Freshness: active, frozen, inactive
    std::size_t chunks = 0;                // sound chunks
    std::uint64_t bytes = 0;               // the file's size
    std::size_t damageCount = 0;
    std::vector<recording::Damage> damage; // the first kMaxDamageListed, in file order
};

// Walks the whole file once, a chunk at a time.
RecordingSummary summarizeRecording(const recording::Source& file);

// The summary as the members of a JSON object, without the braces:
//   "start":1798966514000000,"part":1,"models":["OF"],"from":0.000000,"to":12.5,
//   "duration":12.5,"ticks":625,"firstTick":1,"lastTick":625,
//   "states":{"active":600,"frozen":25,"inactive":0},"chunks":13,"size":123456,
//   "damageCount":1,"damage":["...: the recording was cut off"]
// start is microseconds since 1970 UTC (null when the header cannot be read); times are
// seconds since the flight's start to the microsecond.
QByteArray summaryJsonMembers(const RecordingSummary& summary);
// "damageCount":N,"damage":[...]: the texts of the first kMaxDamageListed of damage.
QByteArray damageJsonMembers(std::size_t count, const std::vector<recording::Damage>& damage);

// Seconds to the microsecond, exactly: 12.000345, -1.500000.
QByteArray secondsJson(std::int64_t us);
// A JSON string, pure ASCII: printable ASCII as itself (but " and \), every other UTF-16
// unit as \uXXXX.
QByteArray asciiJsonString(const QString& text);

} // namespace zavrix

#pragma once

#include "common/parsed.h"
#include "web/recordingsummary.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <span>
#include <vector>

namespace zavrix {

// What GET /api/recordings/NAME?fields=A,B&points=N asks for.
struct SeriesQuery {
    std::vector<int> fields; // indexes into kRecordFields, number fields only, no repeats
    int points = 1000;       // at most this many values per field, 1 to kMaxSeriesPoints
};

inline constexpr int kMaxSeriesPoints = 5000;

// fields is required; points defaults to 1000. A reason names the first fault (an unknown or
// non-number field, points out of range, an unknown or repeated option).
Parsed<SeriesQuery> parseSeriesQuery(const QString& query);

// The values (times included) the answer to query holds for a recording of this summary.
std::size_t seriesValues(const SeriesQuery& query, const RecordingSummary& summary);

// The chosen fields over the whole flight, in one pass over the file, a chunk at a time, as
// the members of a JSON object without the braces:
//   "points":3,"resampled":false,"t":[0.000000,0.020000,0.040000],
//   "KIAS":[350.5,351.0,null],...,"damageCount":0,"damage":[]
// With no more recorded ticks than query.points, every tick is there with its time. With
// more, the points are evenly spaced from the first tick's time to the last's (both
// included), each with the values as they were then (the last tick at or before it), as
// zavrix-record export --rate gives them. t is seconds since the flight's start; values are
// written as /api/flightdata writes them; null where the tick's layout lacks the field.
// summary must be the one of these same bytes; damaged chunks are skipped (damage as in
// summaryJsonMembers).
QByteArray seriesJsonMembers(const recording::Source& file, const RecordingSummary& summary,
                             const SeriesQuery& query);

} // namespace zavrix

#pragma once

#include "common/parsed.h"
#include "flightdata/flightrecord.h"
#include "flightdata/memorymodel.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zavrix {

// How much history the web service keeps, and how finely.
struct HistoryLimits {
    // What a plot may ask for (ms).
    std::int64_t spanMs = 10 * 60 * 1000;
    // Samples closer together than this share one slot (the later values win), so a 1 ms
    // refresh interval costs no more than a 20 ms one (ms).
    std::int64_t sampleMs = 20;
    // Values (times included) one answer may hold. An answer is built whole and held until
    // its client has taken it, so this bounds what one request costs: at most about 16 bytes
    // of JSON a value, 4 MB. Every number field over the last minute at 50 Hz is 225 000.
    std::size_t maxAnswerValues = 250000;
    // Slots of the ring: the span at one sample per sampleMs.
    std::size_t capacity() const { return static_cast<std::size_t>(spanMs / sampleMs); }
};

// What GET /api/history?fields=A,B&seconds=N asks for.
struct HistoryQuery {
    std::vector<int> fields; // indexes into kRecordFields, number fields only, no repeats
    int seconds = 60;        // 1 to the span
};

// fields is required; seconds defaults to 60. A reason names the first fault (an unknown or
// non-number field, seconds out of range, an unknown or repeated option).
Parsed<HistoryQuery> parseHistoryQuery(const QString& query, const HistoryLimits& limits = {});

// The recent past of every number field (singles and longs) of the record, so that a plot
// opened now starts with the last minute instead of an empty axis. A ring of samples: each
// holds the time and the 32-bit pattern of every number field, so values read back exactly
// (NaN payloads and -0 included). Its size is fixed by the limits, never by the clients or
// the refresh rate: capacity() * (8 + 4 * numberFieldCount()) bytes at most, reached only
// after a full span of ticks that changed something.
class FieldHistory {
public:
    explicit FieldHistory(HistoryLimits limits = {});

    // Takes a sample of the record at nowMs (a wall clock in milliseconds).
    void record(const FlightRecord& record, std::int64_t nowMs);
    // A new layout: the old samples mean other fields.
    void clear();

    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    // The bytes the samples take once the ring is full.
    std::size_t fullBytes() const;
    static std::size_t numberFieldCount();

    // The samples of the last `seconds` up to nowMs as JSON:
    //   {"api":1,"model":"OF","seconds":60,"now":ms,"t":[ms,...],"KIAS":[350.5,...],...}
    // oldest first; "now" lets a client on another clock place the samples.
    // `fields` are indexes into kRecordFields, number fields only; a field the model's layout
    // lacks is left out. Values are written as /api/flightdata writes them.
    QByteArray json(const std::vector<int>& fields, MemoryModel model, int seconds,
                    std::int64_t nowMs) const;
    // The values (times included) json() would write now; over limits().maxAnswerValues the
    // answer is refused rather than built.
    std::size_t answerValues(const std::vector<int>& fields, MemoryModel model, int seconds,
                             std::int64_t nowMs) const;
    const HistoryLimits& limits() const { return m_limits; }

private:
    // Samples of the last `seconds` up to nowMs.
    std::size_t samplesWithin(int seconds, std::int64_t nowMs) const;
    // The fields of `fields` the model's layout has.
    static std::size_t fieldsIn(const std::vector<int>& fields, RecordLayout layout);

    std::size_t slotOf(std::size_t age) const; // age 0: the newest sample

    HistoryLimits m_limits;
    std::size_t m_capacity;
    std::size_t m_width; // words per sample
    std::vector<std::int64_t> m_times;
    std::vector<std::uint32_t> m_words;
    std::size_t m_newest = 0;
    std::size_t m_size = 0;
};

} // namespace zavrix

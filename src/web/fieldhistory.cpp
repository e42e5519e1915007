/*
 * Keeps recent samples of the record's number fields in a ring and writes a time window of them as
 * JSON. record() fills the ring, with m_times holding one time a slot and m_words the matching run
 * of m_width words; slotOf() turns a sample's age into its slot for the readers.
 * parseHistoryQuery() supplies the field indexes and seconds that answerValues() and json() take.
 * A caller asks answerValues() first to learn whether the answer would be too large to build.
 */
#include "web/fieldhistory.h"

#include "common/wholenumber.h"
#include "web/queryoptions.h"

#include "flightdata/recordfields.h"
#include "formats/flightdatajson.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace zavrix {
namespace {

// kRecordFields indexes of the singles and longs, in table order: the words of a sample.
const std::vector<int>& numberFields() {
    // Built once, at the first call. The indexes come out ascending, which the binary search in
    // wordOf() needs.
    static const std::vector<int> fields = [] {
        std::vector<int> list;
        for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
            const FieldType type = kRecordFields[i].type;
            if (type == FieldType::Single || type == FieldType::Long)
                list.push_back(static_cast<int>(i));
        }
        return list;
    }();
    return fields;
}

// Where a field's word sits in a sample; -1 for a field that is not a number.
int wordOf(int field) {
    // With number fields at 0, 2 and 5, field 5 gives word 2 and field 3 gives -1.
    const std::vector<int>& fields = numberFields();
    const auto found = std::lower_bound(fields.begin(), fields.end(), field);
    return found != fields.end() && *found == field ? static_cast<int>(found - fields.begin()) : -1;
}

// Copies the bit pattern without converting the value, so setWord() restores exactly what was
// read. A member that is not a float must be a 32-bit integer, or std::get throws; numberFields()
// lets only those two kinds through.
std::uint32_t wordIn(const FlightRecord& record, const RecordField& field) {
    if (const auto* single = std::get_if<float FlightRecord::*>(&field.member))
        return std::bit_cast<std::uint32_t>(record.**single);
    return std::bit_cast<std::uint32_t>(record.*
                                        std::get<std::int32_t FlightRecord::*>(field.member));
}

// The reverse of wordIn(): it must be given the same field the word was taken from, because a word
// does not say whether it is a float or an integer.
void setWord(FlightRecord& record, const RecordField& field, std::uint32_t word) {
    if (const auto* single = std::get_if<float FlightRecord::*>(&field.member))
        record.** single = std::bit_cast<float>(word);
    else
        record.*std::get<std::int32_t FlightRecord::*>(field.member) =
            std::bit_cast<std::int32_t>(word);
}

} // namespace

Parsed<HistoryQuery> parseHistoryQuery(const QString& query, const HistoryLimits& limits) {
    using Result = Parsed<HistoryQuery>;
    HistoryQuery parsed;
    bool fieldsSeen = false;
    bool secondsSeen = false;
    // The default span of 600000 ms allows up to 600 seconds.
    const int maxSeconds = static_cast<int>(limits.spanMs / 1000);
    for (const QString& item : queryItems(query)) {
        const auto option = readQueryOption(item);
        if (!option)
            return option.failureAs<HistoryQuery>();
        const auto& [key, value] = *option;
        if (key == QLatin1String("fields")) {
            // exchange returns the old flag while setting it, so the first use passes and the
            // second is refused.
            if (std::exchange(fieldsSeen, true))
                return Result::failure(QStringLiteral("option \"fields\" is given twice"));
            auto fields = parseNumberFieldList(value, QStringLiteral("have a history"));
            if (!fields)
                return fields.failureAs<HistoryQuery>();
            parsed.fields = std::move(*fields);
        } else if (key == QLatin1String("seconds")) {
            if (std::exchange(secondsSeen, true))
                return Result::failure(QStringLiteral("option \"seconds\" is given twice"));
            const auto seconds =
                readWholeNumber(value.toStdString(), 1, static_cast<std::uint64_t>(maxSeconds));
            if (!seconds)
                return Result::failure(
                    QStringLiteral("\"seconds\" must be a whole number from 1 to %1, not \"%2\"")
                        .arg(maxSeconds)
                        .arg(value));
            parsed.seconds = static_cast<int>(*seconds);
        } else {
            return Result::failure(
                QStringLiteral("unknown option \"%1\" (the options are fields and seconds)")
                    .arg(key));
        }
    }
    // Also reached when the query is empty or gives only seconds.
    if (parsed.fields.empty())
        return Result::failure(QStringLiteral("name the fields: fields=KIAS,Alpha"));
    return parsed;
}

FieldHistory::FieldHistory(HistoryLimits limits)
    : m_limits(limits)
    , m_capacity(std::max<std::size_t>(1, limits.capacity()))
    , m_width(numberFields().size()) {}

std::size_t FieldHistory::numberFieldCount() {
    return numberFields().size();
}

std::size_t FieldHistory::fullBytes() const {
    return m_capacity * (sizeof(std::int64_t) + m_width * sizeof(std::uint32_t));
}

void FieldHistory::clear() {
    // The vectors below must be emptied along with these counters: record() decides by
    // m_times.size() whether to append or overwrite. The next sample then goes to slot 0.
    m_size = 0;
    m_newest = 0;
    // An idle model keeps nothing: the memory comes back with the samples.
    m_times = {};
    m_words = {};
}

// Adding m_capacity first keeps the unsigned difference from going below zero. With 5 slots and
// the newest in slot 1, age 3 is (1 + 5 - 3) % 5 = slot 3. The age must be less than m_size.
std::size_t FieldHistory::slotOf(std::size_t age) const {
    return (m_newest + m_capacity - age) % m_capacity;
}

void FieldHistory::record(const FlightRecord& record, std::int64_t nowMs) {
    std::size_t slot;
    // Periods are fixed steps of the clock, not distances between samples: at 20 ms, 1000 and 1019
    // both fall in period 50, and 1020 opens period 51.
    if (m_size > 0 && nowMs / m_limits.sampleMs == m_times[m_newest] / m_limits.sampleMs) {
        slot = m_newest; // the same sample period: the latest values win
    } else {
        if (m_times.size() < m_capacity) {
            // Grows with the samples up to the capacity and never beyond it.
            if (m_times.size() == m_times.capacity()) {
                // Room doubles from 64 and is cut to the capacity: with the default 30000 slots it
                // goes 64, 128 and so on to 16384, then 30000. Both vectors reserve for the same
                // number of samples.
                const std::size_t room =
                    std::min(m_capacity, std::max<std::size_t>(64, 2 * m_times.capacity()));
                m_times.reserve(room);
                m_words.reserve(room * m_width);
            }
            m_times.push_back(0);
            m_words.resize(m_times.size() * m_width);
            slot = m_times.size() - 1;
        } else {
            // Once the ring is full, the slot after the newest holds the oldest sample, which is
            // overwritten.
            slot = (m_newest + 1) % m_capacity;
        }
        m_newest = slot;
        m_size = std::min(m_size + 1, m_capacity);
    }
    m_times[slot] = nowMs;
    const std::vector<int>& fields = numberFields();
    std::uint32_t* words = m_words.data() + slot * m_width;
    for (std::size_t i = 0; i < m_width; ++i)
        words[i] = wordIn(record, kRecordFields[static_cast<std::size_t>(fields[i])]);
}

// The window leaves out its start and includes nowMs: for 60 seconds up to 100000, a sample at
// 40000 is out and one at 40001 is in. Counting stops at the first sample outside, so a newest
// sample later than nowMs gives 0.
std::size_t FieldHistory::samplesWithin(int seconds, std::int64_t nowMs) const {
    const std::int64_t from = nowMs - std::int64_t{seconds} * 1000;
    // Oldest first: count the samples inside the window from the newest back.
    std::size_t count = 0;
    while (count < m_size && m_times[slotOf(count)] > from && m_times[slotOf(count)] <= nowMs)
        ++count;
    return count;
}

// Applies the same two tests as json() does before it writes a field, so that answerValues()
// counts just what would be written; change them together.
std::size_t FieldHistory::fieldsIn(const std::vector<int>& fields, RecordLayout layout) {
    return static_cast<std::size_t>(std::count_if(fields.begin(), fields.end(), [&](int field) {
        return wordOf(field) >= 0 &&
               hasField(layout, kRecordFields[static_cast<std::size_t>(field)]);
    }));
}

// The 1 stands for the time of each sample: 3000 samples of 2 fields make 3000 * 3 = 9000 values.
std::size_t FieldHistory::answerValues(const std::vector<int>& fields, MemoryModel model,
                                       int seconds, std::int64_t nowMs) const {
    return samplesWithin(seconds, nowMs) * (1 + fieldsIn(fields, layoutOf(model)));
}

QByteArray FieldHistory::json(const std::vector<int>& fields, MemoryModel model, int seconds,
                              std::int64_t nowMs) const {
    const RecordLayout layout = layoutOf(model);
    const std::size_t count = samplesWithin(seconds, nowMs);

    QByteArray json = "{\"api\":1,\"model\":\"";
    json += QByteArray::fromStdString(std::string(modelCode(model)));
    json += "\",\"seconds\":" + QByteArray::number(seconds) +
            ",\"now\":" + QByteArray::number(nowMs) + ",\"t\":[";
    // The test comes before the decrement, so the unsigned age runs from count - 1 down to 0 and
    // the loop is skipped when count is 0. Ages fall, so times come out oldest first, and the last
    // value gets no comma.
    for (std::size_t age = count; age-- > 0;) {
        json += QByteArray::number(m_times[slotOf(age)]);
        if (age > 0)
            json += ',';
    }
    json += ']';
    // fieldValueJson() reads from a record, so each stored word is put back into this one first;
    // only the member being written matters at that moment.
    FlightRecord scratch{};
    for (const int field : fields) {
        const RecordField& spec = kRecordFields[static_cast<std::size_t>(field)];
        const int word = wordOf(field);
        if (word < 0 || !hasField(layout, spec))
            continue;
        json += ",\"" + QByteArray::fromStdString(std::string(spec.name)) + "\":[";
        for (std::size_t age = count; age-- > 0;) {
            // Samples lie one after another in m_words: at 10 words a sample, word 3 of slot 2 is
            // at 2 * 10 + 3 = 23. The ages run as they did for "t", so the nth value belongs to
            // the nth time.
            setWord(scratch, spec, m_words[slotOf(age) * m_width + static_cast<std::size_t>(word)]);
            json += fieldValueJson(scratch, layout, spec);
            if (age > 0)
                json += ',';
        }
        json += ']';
    }
    json += '}';
    return json;
}

} // namespace zavrix

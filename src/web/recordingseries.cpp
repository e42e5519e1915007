/*
 * Parses the series query and renders the chosen fields of one recording as JSON arrays that run
 * parallel to an array of times. Each field's offset is looked up once per layout; then the
 * samples stream by, their raw words are copied out of each record, and a writer appends them to
 * one growing text per field. A recording with more ticks than the points asked for is resampled
 * by holding the last tick's words until the next one. The summary has to exist first, since its
 * tick count and times choose between the two ways and set the spacing.
 */
#include "web/recordingseries.h"

#include "common/wholenumber.h"
#include "flightdata/recordfields.h"
#include "formats/flightdatajson.h"
#include "formats/recordingreader.h"
#include "web/queryoptions.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <utility>

namespace zavrix {
namespace {

constexpr std::array<RecordLayout, 2> kLayouts{RecordLayout::OpenFalcon, RecordLayout::Bms2};

// Every layout other than OpenFalcon shares slot 1, so a third layout needs a slot here, in
// kLayouts and in Column::offset.
std::size_t layoutIndex(RecordLayout layout) {
    return layout == RecordLayout::OpenFalcon ? 0 : 1;
}

// A chosen field: where its word sits in each layout's record.
struct Column {
    const RecordField* field;
    // nullopt where that layout lacks the field, which becomes null in the answer.
    std::array<std::optional<std::size_t>, 2> offset; // by layoutIndex
};

// The words of the chosen fields in one sample, nullopt where its layout lacks the field.
using Words = std::vector<std::optional<std::uint32_t>>;

// words must already have one entry per column. Each entry is overwritten or reset for every
// sample, so nothing of the previous tick shows through when the layout changes in mid-recording.
void readWords(const recording::Sample& sample, const std::vector<Column>& columns, Words& words) {
    const RecordLayout layout = layoutOf(sample.model);
    const auto* bytes = reinterpret_cast<const unsigned char*>(sample.record.constData());
    const auto size = static_cast<std::size_t>(sample.record.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::optional<std::size_t> at = columns[i].offset[layoutIndex(layout)];
        // A record too short to hold all four bytes of the field counts as lacking it, so the
        // reads below stay inside the record.
        if (!at || *at + 4 > size) {
            words[i].reset();
            continue;
        }
        // The record is little-endian, as the area holds it.
        words[i] = static_cast<std::uint32_t>(bytes[*at]) |
                   static_cast<std::uint32_t>(bytes[*at + 1]) << 8 |
                   static_cast<std::uint32_t>(bytes[*at + 2]) << 16 |
                   static_cast<std::uint32_t>(bytes[*at + 3]) << 24;
    }
}

// One value as /api/flightdata writes it: the one writer of the document's numbers. scratch
// is any record: only the field's member is set and read.
QByteArray valueJson(FlightRecord& scratch, const RecordField& field, std::uint32_t word) {
    // The word's bits are reinterpreted, not converted: 0x3F800000 in a single is 1.0. std::get
    // throws for a member of another kind, so the field must be a number field, which
    // parseNumberFieldList has checked.
    if (const auto* single = std::get_if<float FlightRecord::*>(&field.member))
        scratch.** single = std::bit_cast<float>(word);
    else
        scratch.*std::get<std::int32_t FlightRecord::*>(field.member) =
            std::bit_cast<std::int32_t>(word);
    // Both layouts write a number field alike; OpenFalcon holds every field but the second
    // engine's, which the BMS2 layout holds.
    const RecordLayout layout =
        hasField(RecordLayout::OpenFalcon, field) ? RecordLayout::OpenFalcon : RecordLayout::Bms2;
    return fieldValueJson(scratch, layout, field);
}

// Collects the points: their times and, per field, their values' JSON.
class SeriesWriter {
public:
    // Keeps a reference to the columns: the vector must outlive the writer and keep its size, as
    // m_values has one text for each column.
    explicit SeriesWriter(const std::vector<Column>& columns)
        : m_columns(columns)
        , m_values(columns.size()) {}

    // Each call appends one entry to the times and to every field's text, "null" included, so
    // entry i of each array belongs to the same point.
    void add(std::int64_t timeUs, const Words& words) {
        if (m_points > 0)
            m_times += ',';
        m_times += secondsJson(timeUs);
        for (std::size_t i = 0; i < m_columns.size(); ++i) {
            if (m_points > 0)
                m_values[i] += ',';
            m_values[i] += words[i] ? valueJson(m_scratch, *m_columns[i].field, *words[i]) : "null";
        }
        // Raised only after all the columns are written, because each of them tests it to decide
        // whether a comma goes first.
        ++m_points;
    }
    std::size_t points() const { return m_points; }

    // Field names are written without escaping, since they are kRecordFields' own names and never
    // the client's text.
    QByteArray json(bool resampled, const std::vector<recording::Damage>& damage) const {
        QByteArray json = "\"points\":" + QByteArray::number(m_points) +
                          ",\"resampled\":" + (resampled ? "true" : "false") + ",\"t\":[" +
                          m_times + ']';
        for (std::size_t i = 0; i < m_columns.size(); ++i) {
            const std::string_view name = m_columns[i].field->name;
            json += ",\"" + QByteArray(name.data(), static_cast<qsizetype>(name.size())) + "\":[" +
                    m_values[i] + ']';
        }
        json += ',' + damageJsonMembers(damage.size(), damage);
        return json;
    }

private:
    const std::vector<Column>& m_columns;
    FlightRecord m_scratch{};
    QByteArray m_times;
    std::vector<QByteArray> m_values;
    std::size_t m_points = 0;
};

} // namespace

Parsed<SeriesQuery> parseSeriesQuery(const QString& query) {
    using Result = Parsed<SeriesQuery>;
    SeriesQuery parsed;
    bool fieldsSeen = false;
    bool pointsSeen = false;
    for (const QString& item : queryItems(query)) {
        const auto option = readQueryOption(item);
        if (!option)
            return option.failureAs<SeriesQuery>();
        const auto& [key, value] = *option;
        if (key == QLatin1String("fields")) {
            // exchange sets the flag and returns its old value, so the first "fields" passes and
            // the second is refused, even when the first was empty.
            if (std::exchange(fieldsSeen, true))
                return Result::failure(QStringLiteral("option \"fields\" is given twice"));
            auto fields = parseNumberFieldList(value, QStringLiteral("are plotted"));
            if (!fields)
                return fields.failureAs<SeriesQuery>();
            parsed.fields = std::move(*fields);
        } else if (key == QLatin1String("points")) {
            if (std::exchange(pointsSeen, true))
                return Result::failure(QStringLiteral("option \"points\" is given twice"));
            const auto points = readWholeNumber(value.toStdString(), 1, kMaxSeriesPoints);
            if (!points)
                return Result::failure(
                    QStringLiteral("\"points\" must be a whole number from 1 to %1, not \"%2\"")
                        .arg(kMaxSeriesPoints)
                        .arg(value));
            parsed.points = static_cast<int>(*points);
        } else {
            return Result::failure(
                QStringLiteral("unknown option \"%1\" (the options are fields and points)")
                    .arg(key));
        }
    }
    // Catches an absent option as well as "fields=" or "fields=,", which parse to an empty list.
    if (parsed.fields.empty())
        return Result::failure(QStringLiteral("name the fields: fields=KIAS,Alpha"));
    return parsed;
}

std::size_t seriesValues(const SeriesQuery& query, const RecordingSummary& summary) {
    // A short recording gives fewer points than asked for: 300 ticks with points=1000 and two
    // fields make 300 * 3 = 900 values, the third column being the times.
    const std::size_t points =
        std::min<std::uint64_t>(summary.ticks, static_cast<std::uint64_t>(query.points));
    return points * (query.fields.size() + 1);
}

QByteArray seriesJsonMembers(const recording::Source& file, const RecordingSummary& summary,
                             const SeriesQuery& query) {
    std::vector<Column> columns;
    for (const int index : query.fields) {
        const RecordField& field = kRecordFields[static_cast<std::size_t>(index)];
        Column column{&field, {}};
        for (const RecordLayout layout : kLayouts)
            column.offset[layoutIndex(layout)] = fieldOffset(layout, field.name);
        columns.push_back(column);
    }
    SeriesWriter writer(columns);
    Words words(columns.size());
    recording::SampleReader reader(file);
    const auto limit = static_cast<std::uint64_t>(query.points);
    // Exactly as many ticks as points still goes out unresampled, each tick with its own time.
    const bool resampled = summary.ticks > limit;
    if (!resampled) {
        while (const recording::Sample* sample = reader.next()) {
            // Stops at the limit even if the reader yields more ticks than the summary counted, so
            // the answer keeps to the size seriesValues worked out.
            if (writer.points() == limit)
                break;
            readWords(*sample, columns, words);
            writer.add(sample->timeUs, words);
        }
        return writer.json(false, reader.damage());
    }
    // Point i at first + span * i / (points - 1), the last exactly at the last tick. The
    // span times the index stays far inside 64 bits: a year is 3.2e13 us, times 5000.
    const std::int64_t spanUs = std::max<std::int64_t>(0, summary.lastUs - summary.firstUs);
    // With first 0, a span of 10 s and 5 points, the times are 0, 2.5, 5, 7.5 and 10 s. A single
    // point sits at the first tick, which also avoids dividing by limit - 1 = 0.
    const auto pointTime = [&](std::uint64_t i) {
        return limit == 1
                   ? summary.firstUs
                   : summary.firstUs + static_cast<std::int64_t>(
                                           static_cast<std::uint64_t>(spanUs) * i / (limit - 1));
    };
    std::uint64_t next = 0;
    bool held = false; // words hold the tick in force
    while (const recording::Sample* sample = reader.next()) {
        // Writes the points that fall before this sample with the words of the tick before it, so
        // it has to come before readWords replaces them. The comparison is strict: a point exactly
        // at this sample's time waits for this sample's words. With ticks at 0, 20 and 40 ms and
        // two points, the point at 0 is written when the 20 ms tick arrives.
        for (; held && next < limit && pointTime(next) < sample->timeUs; ++next)
            writer.add(pointTime(next), words);
        if (next == limit)
            break;
        readWords(*sample, columns, words);
        held = true;
    }
    // The point at the last tick's time has no later sample to push it out, so it is written here
    // with the last words read. With no sample at all, held is false and the arrays stay empty.
    for (; held && next < limit; ++next)
        writer.add(pointTime(next), words);
    return writer.json(true, reader.damage());
}

} // namespace zavrix

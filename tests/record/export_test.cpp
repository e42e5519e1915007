/*
 * Checks that recorded samples survive their export to text. A random sample for each memory model
 * goes two ways: decoded into a FlightRecord, which gives the expected values, and written by
 * RowFormat as a CSV row and a JSON line, whose numbers are parsed back and compared by their
 * bits. The remaining tests pin down which column names are accepted, how the CSV header is laid
 * out and how texts and times are written.
 */
#include "flightdata/recordfields.h"
#include "formats/numbertext.h"
#include "recordexport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace zavrix {
namespace {

// The generator is passed by reference and moves on with each draw, so changing the number or
// order of draws here changes every later sample.
recording::Sample randomSample(std::mt19937& random, MemoryModel model) {
    recording::Sample sample;
    sample.model = model;
    sample.tick = random();
    sample.timeUs = random() % 100'000'000;
    sample.record.resize(static_cast<qsizetype>(recordSize(model)));
    for (char& b : sample.record)
        b = static_cast<char>(random() & 0xff);
    // The singles no decimal text holds without care: a NaN with a payload, -0, infinity.
    const std::uint32_t awkward[] = {0x7fa00001u, 0xffc12345u, 0x80000000u, 0x7f800000u};
    // Overwrites the first 16 bytes, after the random fill so that it is not lost. Copying whole
    // bit patterns avoids float operations, which may alter a NaN such as 0x7fa00001, whose quiet
    // bit is clear.
    std::memcpy(sample.record.data(), awkward, sizeof awkward);
    return sample;
}

FlightRecord decoded(const recording::Sample& sample) {
    FlightRecord record;
    decodeRecord(layoutOf(sample.model),
                 std::as_bytes(std::span(sample.record.constData(),
                                         static_cast<std::size_t>(sample.record.size()))),
                 record);
    return record;
}

// Floats are compared through their bits because == would fail for a NaN against itself and would
// take -0 for 0.
std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// Every exported number reads back to the record's own bits, in CSV and in JSON lines.
TEST(RecordExport, NumbersEqualTheRecordBitForBit) {
    // The seed is fixed, and the standard defines this generator's output, so a failure comes back
    // with the same samples on the next run.
    std::mt19937 random(11);
    for (const MemoryModel model : kAllMemoryModels) {
        const RecordLayout layout = layoutOf(model);
        // No names are asked for, yet the JSON loop below looks up every single the layout has, so
        // an empty list must yield all of them.
        const auto columns = exportColumns({}, layout);
        ASSERT_TRUE(columns) << columns.reason().toStdString();
        const RowFormat csv(RowFormat::Kind::Csv, *columns);
        const RowFormat jsonl(RowFormat::Kind::Jsonl, *columns);
        const QList<QByteArray> names = csv.head().trimmed().split(',');
        for (int round = 0; round < 20; ++round) {
            const recording::Sample sample = randomSample(random, model);
            const FlightRecord record = decoded(sample);
            // Texts hold commas; the numbers before the first text are compared in CSV, and
            // every number in JSON.
            const QList<QByteArray> cells = csv.row(sample, sample.timeUs).trimmed().split(',');
            ASSERT_EQ(cells[1].toULongLong(), sample.tick);
            ASSERT_EQ(cells[2], QByteArray(modelCode(model).data()));
            // Starts at 4 because time, tick, model and state come before the fields.
            for (qsizetype i = 4; i < names.size() && i < cells.size(); ++i) {
                const RecordField* field = findField(names[i].toStdString());
                // A comma inside a text would shift every cell after it against the header, so the
                // comparison ends here rather than skipping the one column.
                if (!field || field->type == FieldType::Text)
                    break;
                const std::string text = cells[i].toStdString();
                if (field->type == FieldType::Long) {
                    // std::get throws if the member pointer's type does not agree with the field's
                    // `type`, so the two must be kept in step in the field table.
                    ASSERT_EQ(parseLong(text),
                              record.*std::get<std::int32_t FlightRecord::*>(field->member))
                        << field->name;
                } else {
                    const auto value = parseSingle(text);
                    ASSERT_TRUE(value) << text;
                    ASSERT_EQ(bitsOf(*value),
                              bitsOf(record.*std::get<float FlightRecord::*>(field->member)))
                        << field->name << " " << text;
                }
            }

            const QByteArray line = jsonl.row(sample, sample.timeUs);
            QJsonParseError error{};
            const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
            ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
            // Read from the text itself: a double would round-trip a single, but not a NaN's
            // payload, which travels as the frame's string.
            for (const RecordField& field : kRecordFields) {
                if (!hasField(layout, field) || field.type != FieldType::Single)
                    continue;
                // The quotes and the colon belong to the key, so a field whose name is only part
                // of another's does not match the longer one.
                const QByteArray key = '"' + QByteArray(field.name.data()) + "\":";
                const qsizetype at = line.indexOf(key) + key.size();
                // The value runs to the next comma or, for the last key in the line, to the
                // closing brace.
                qsizetype end = line.indexOf(',', at);
                if (end < 0)
                    end = line.indexOf('}', at);
                QByteArray text = line.mid(at, end - at);
                if (text.startsWith('"'))
                    text = text.mid(1, text.size() - 2);
                const auto value = parseSingle(text.toStdString());
                ASSERT_TRUE(value) << text.toStdString();
                ASSERT_EQ(bitsOf(*value),
                          bitsOf(record.*std::get<float FlightRecord::*>(field.member)))
                    << field.name;
            }
            const float bearing0 = record.Bearing[0];
            const QJsonValue bearing = object.value(QStringLiteral("Bearing")).toArray().at(0);
            if (std::isfinite(bearing0))
                ASSERT_EQ(bitsOf(static_cast<float>(bearing.toDouble())), bitsOf(bearing0));
        }
    }
}

// Accepted are a plain field, one slot of an array and a text. Refused are an unknown name, a slot
// of a field without slots, the index 41 and an index that is no number.
TEST(RecordExport, ColumnsAreNamedFieldsSlotsOrRefused) {
    const auto some = exportColumns(
        {QStringLiteral("KIAS"), QStringLiteral("Bearing[3]"), QStringLiteral("DEDLines")},
        RecordLayout::Bms2);
    ASSERT_TRUE(some);
    const RowFormat csv(RowFormat::Kind::Csv, *some);
    // The four fixed columns come first, then the chosen ones in the order they were asked for.
    EXPECT_EQ(csv.head(), "time,tick,model,state,KIAS,Bearing[3],DEDLines\n");
    for (const char* bad : {"Speed", "KIAS[1]", "Bearing[41]", "Bearing[x]"})
        EXPECT_FALSE(exportColumns({QString::fromLatin1(bad)}, RecordLayout::OpenFalcon)) << bad;
}

TEST(RecordExport, TextsAndTimesAreExact) {
    RecordText text{};
    // The length is given because the literal holds a zero byte, at which a string copy would
    // stop. The 0xff and the carriage return behind it must still appear in the quoted text.
    std::memcpy(text.data(), "A,\"\\\0\xff\r", 7);
    EXPECT_EQ(quotedText(text), QByteArray("\"A,\\\"\\\\\\0\\xff\\r\""));
    EXPECT_EQ(secondsText(0), "0.000000");
    // 3'600'000'001 microseconds are 3600 seconds and 1 microsecond, so the fraction needs its
    // leading zeros; the count is also too large for a signed 32-bit integer.
    EXPECT_EQ(secondsText(3'600'000'001), "3600.000001");
}

} // namespace
} // namespace zavrix

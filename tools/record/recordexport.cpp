/*
 * Turns recorded samples and actions into text lines, as CSV or as one JSON object per line.
 * exportColumns checks the requested names first and yields the columns; a RowFormat built from
 * them then gives one header and one line for each sample. Each row is decoded with the layout of
 * its sample's own model, so samples of different models can share one set of columns. Actions go
 * through actionJsonLine instead and share only the time text with the rows.
 */
#include "recordexport.h"

#include "formats/flightdatajson.h"
#include "formats/numbertext.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace zavrix {
namespace {

// writeSingle returns the end of what it wrote, so the distance from the start is the length and
// no closing NUL is needed. QByteArray copies the characters before the buffer goes out of scope.
QByteArray singleText(float value) {
    char text[kNumberWriteRoom];
    return QByteArray(text, writeSingle(text, value) - text);
}

QByteArray longText(std::int32_t value) {
    char text[kNumberWriteRoom];
    return QByteArray(text, writeLong(text, value) - text);
}

// JSON numbers cannot be NaN or infinite: those are the frame's texts as strings.
QByteArray singleJson(float value) {
    const QByteArray text = singleText(value);
    return std::isfinite(value) ? text : '"' + text + '"';
}

std::string_view stateWord(Freshness state) {
    return freshnessWord(state);
}

// Tells whether a sample of this layout has a value for the column. With a layout of 10 slots,
// Bearing[9] is present and Bearing[10] is not.
bool presentIn(RecordLayout layout, const ExportColumn& column) {
    if (!hasField(layout, *column.field))
        return false;
    // The sign is tested before the cast, since -1 as a size_t would be a huge slot and hide every
    // whole-field column.
    return column.slot < 0 || static_cast<std::size_t>(column.slot) < rwrSlots(layout);
}

// The field must be an array and the slot must be below the layout's count, which presentIn or the
// loop in row ensures. The json flag matters for singles only, as longs read the same in both
// formats.
QByteArray slotText(const FlightRecord& record, const RecordField& field, std::size_t slot,
                    bool json) {
    if (const auto* singles = std::get_if<RwrSingles FlightRecord::*>(&field.member))
        return json ? singleJson((record.**singles)[slot]) : singleText((record.**singles)[slot]);
    const auto* longs = std::get_if<RwrLongs FlightRecord::*>(&field.member);
    return longText((record.**longs)[slot]);
}

QByteArray scalarText(const FlightRecord& record, const RecordField& field, bool json) {
    if (const auto* single = std::get_if<float FlightRecord::*>(&field.member))
        return json ? singleJson(record.**single) : singleText(record.**single);
    if (const auto* whole = std::get_if<std::int32_t FlightRecord::*>(&field.member))
        return longText(record.**whole);
    // Texts and arrays give nothing here, so row has to branch them off first; in JSON an empty
    // value would leave a key without one.
    return {};
}

} // namespace

QByteArray secondsText(std::int64_t us) {
    const bool negative = us < 0;
    // Adding 1 before negating keeps the smallest int64 from overflowing; the 1 is put back in
    // unsigned arithmetic. For -500000 this gives 499999 + 1 = 500000, written as -0.500000.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(us + 1)) + 1 : static_cast<std::uint64_t>(us);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "%06llu",
                  static_cast<unsigned long long>(magnitude % 1'000'000));
    return (negative ? QByteArray("-") : QByteArray()) + QByteArray::number(magnitude / 1'000'000) +
           '.' + QByteArray(fraction);
}

QByteArray quotedText(const RecordText& text) {
    // Only the NULs at the end are padding to drop; one with text after it stays and is written as
    // \0.
    std::size_t length = text.size();
    while (length > 0 && text[length - 1] == '\0')
        --length;
    QByteArray out("\"");
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case 0:
            out += "\\0";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                out += static_cast<char>(byte);
            } else {
                // Room for the backslash, the x, two hex digits and the closing NUL.
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                out += escaped;
            }
        }
    }
    return out + '"';
}

Parsed<std::vector<ExportColumn>> exportColumns(const QStringList& names, RecordLayout layout) {
    std::vector<ExportColumn> columns;
    // Only this default list depends on the layout. A named field that the layout lacks is still
    // accepted, and row then treats it as absent.
    if (names.isEmpty()) {
        for (const RecordField& field : kRecordFields) {
            if (hasField(layout, field))
                columns.push_back(
                    {&field, -1,
                     QByteArray(field.name.data(), static_cast<qsizetype>(field.name.size()))});
        }
        return columns;
    }
    for (const QString& given : names) {
        QString name = given.trimmed();
        int slot = -1;
        if (const qsizetype open = name.indexOf(QLatin1Char('['));
            open > 0 && name.endsWith(QLatin1Char(']'))) {
            bool ok = false;
            // For "Bearing[3]" open is 7 and the size 10, so one character from position 8 is
            // read: "3". Empty brackets fail the conversion. A negative slot is refused because -1
            // already stands for the whole field.
            slot = name.mid(open + 1, name.size() - open - 2).toInt(&ok);
            if (!ok || slot < 0)
                return Parsed<std::vector<ExportColumn>>::failure(
                    QStringLiteral("\"%1\": the slot must be a whole number").arg(given));
            name = name.left(open);
        }
        const RecordField* field = findField(name.toStdString());
        if (!field)
            return Parsed<std::vector<ExportColumn>>::failure(
                QStringLiteral("\"%1\" is no field of the record (zavrix-feed --fields lists them)")
                    .arg(given));
        // The bound is the largest slot count of any layout, not that of the given one.
        if (slot >= 0 && (!isArray(field->type) || static_cast<std::size_t>(slot) >= kMaxRwrSlots))
            return Parsed<std::vector<ExportColumn>>::failure(
                QStringLiteral("\"%1\": only the array fields have slots, 0 to 40").arg(given));
        columns.push_back(
            {field, slot,
             name.toLatin1() + (slot >= 0 ? '[' + QByteArray::number(slot) + ']' : QByteArray())});
    }
    return columns;
}

RowFormat::RowFormat(Kind kind, std::vector<ExportColumn> columns)
    : m_kind(kind)
    , m_columns(std::move(columns)) {
    // Arrays are widened to kMaxRwrSlots whatever the layout, so the CSV header fits every model;
    // rows with fewer slots leave the rest empty.
    for (const ExportColumn& column : m_columns) {
        if (!isArray(column.field->type) || column.slot >= 0) {
            m_csvColumns.push_back(column);
            continue;
        }
        for (std::size_t slot = 0; slot < kMaxRwrSlots; ++slot)
            m_csvColumns.push_back(
                {column.field, static_cast<int>(slot),
                 column.name + '[' + QByteArray::number(static_cast<qulonglong>(slot)) + ']'});
    }
}

namespace {

// A JSON string: " \ and control characters escaped, everything else as UTF-8.
QByteArray jsonText(const QString& text) {
    QByteArray out("\"");
    for (const char c : text.toUtf8()) {
        // Bytes of multi-byte UTF-8 characters are 0x80 or more. Where char is signed they would
        // be negative and count as control characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[7];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + '"';
}

} // namespace

std::string_view actionKindWord(recording::Action::Kind kind) {
    switch (kind) {
    case recording::Action::Kind::Press:
        return "press";
    case recording::Action::Kind::Down:
        return "down";
    case recording::Action::Kind::Up:
        return "up";
    }
    return "press";
}

QByteArray actionJsonLine(const recording::Action& action) {
    const std::string_view kind = actionKindWord(action.kind);
    QByteArray line = "{\"time\":" + secondsText(action.timeUs) +
                      ",\"action\":" + jsonText(action.action) +
                      ",\"source\":" + jsonText(action.source) + ",\"kind\":\"" +
                      QByteArray(kind.data(), static_cast<qsizetype>(kind.size())) +
                      "\",\"accepted\":" + (action.accepted ? "true" : "false");
    // The reason is written for refused actions only, so readers must not expect the member on
    // accepted ones.
    if (!action.accepted)
        line += ",\"reason\":" + jsonText(action.reason);
    return line + "}\n";
}

QByteArray RowFormat::head() const {
    if (m_kind != Kind::Csv)
        return {};
    // These four names must stay in the order in which row writes their values.
    QByteArray line("time,tick,model,state");
    for (const ExportColumn& column : m_csvColumns)
        line += ',' + column.name;
    return line + '\n';
}

QByteArray RowFormat::row(const recording::Sample& sample, std::int64_t timeUs) const {
    const RecordLayout layout = layoutOf(sample.model);
    FlightRecord record;
    decodeRecord(layout,
                 std::as_bytes(std::span(sample.record.constData(),
                                         static_cast<std::size_t>(sample.record.size()))),
                 record);
    const std::string_view model = modelCode(sample.model);
    const std::string_view state = stateWord(sample.state);
    QByteArray line;
    if (m_kind == Kind::Csv) {
        line = secondsText(timeUs) + ',' +
               QByteArray::number(static_cast<qulonglong>(sample.tick)) + ',' +
               QByteArray(model.data(), static_cast<qsizetype>(model.size())) + ',' +
               QByteArray(state.data(), static_cast<qsizetype>(state.size()));
        for (const ExportColumn& column : m_csvColumns) {
            // The comma comes before the presence test, so an absent field still takes its place
            // and later values stay under their headings.
            line += ',';
            if (!presentIn(layout, column))
                continue;
            if (column.field->type == FieldType::Text)
                line +=
                    quotedText(record.*std::get<RecordText FlightRecord::*>(column.field->member));
            else if (column.slot >= 0)
                line +=
                    slotText(record, *column.field, static_cast<std::size_t>(column.slot), false);
            else
                line += scalarText(record, *column.field, false);
        }
        return line + '\n';
    }
    line = "{\"time\":" + secondsText(timeUs) +
           ",\"tick\":" + QByteArray::number(static_cast<qulonglong>(sample.tick)) +
           ",\"model\":\"" + QByteArray(model.data(), static_cast<qsizetype>(model.size())) +
           "\",\"state\":\"" + QByteArray(state.data(), static_cast<qsizetype>(state.size())) + '"';
    // JSON uses the unwidened columns: a whole array becomes one member holding just the slots
    // this layout has.
    for (const ExportColumn& column : m_columns) {
        if (!presentIn(layout, column))
            continue;
        line += ",\"" + column.name + "\":";
        if (column.field->type == FieldType::Text) {
            line += fieldValueJson(record, layout, *column.field);
        } else if (column.slot >= 0) {
            line += slotText(record, *column.field, static_cast<std::size_t>(column.slot), true);
        } else if (isArray(column.field->type)) {
            line += '[';
            for (std::size_t slot = 0; slot < rwrSlots(layout); ++slot)
                line += (slot ? "," : "") + slotText(record, *column.field, slot, true);
            line += ']';
        } else {
            line += scalarText(record, *column.field, true);
        }
    }
    return line + "}\n";
}

} // namespace zavrix

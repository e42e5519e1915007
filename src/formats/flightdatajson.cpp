/*
 * Writes a flight record as JSON text, whole or one value at a time, and also a list of the fields
 * per memory model and a warning about a short memory area. The put functions take the write
 * position and return the position behind what they wrote, without checking for room. The max
 * functions therefore have to bound whatever the put functions can write; change them together.
 * kRecordFields sets the order of the members, and the layout decides which fields appear and how
 * many array slots they show.
 */
#include "formats/flightdatajson.h"

#include "common/overloaded.h"
#include "formats/numbertext.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <bit>
#include <charconv>
#include <cstring>

namespace zavrix {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Upper bounds of what one value takes, so a document is written into one sized buffer with no
// check per character. A single: quotes + its longest text + ".0". A text byte: "\u00xx".
constexpr std::size_t kMaxSingleJson = kMaxSingleChars + 2;
constexpr std::size_t kMaxLongJson = kMaxLongChars;
// Six characters for each byte and two for the quotes: five lines of 26 bytes give at most 782.
constexpr std::size_t kMaxTextJson = kTextLength * 6 + 2;

// Copies the text without escaping, so it suits only text that needs none, such as member names.
// No terminator is written.
char* putLiteral(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

char* putSingle(char* out, float value) {
    // The exponent bits are all ones only for infinities and NaNs. JSON has no number for these,
    // so they go out as strings.
    if ((std::bit_cast<std::uint32_t>(value) & 0x7f800000u) == 0x7f800000u) {
        *out++ = '"';
        out = writeSingle(out, value);
        *out++ = '"';
        return out;
    }
    // A number without a point gets ".0", so that it still reads as a floating-point value: 5
    // becomes 5.0, and 1e+20 becomes 1.0e+20 because the insertion goes before the exponent.
    char* const start = out;
    char* end = writeSingle(out, value);
    char* exponent = nullptr;
    for (char* p = start; p != end; ++p) {
        if (*p == '.')
            return end;
        if (*p == 'e')
            exponent = p;
    }
    // Without an exponent the insertion point is the end, and the move below shifts zero bytes.
    if (exponent == nullptr)
        exponent = end;
    // The tail moves by two places within the same buffer, so source and target can overlap, which
    // memcpy does not allow.
    std::memmove(exponent + 2, exponent, static_cast<std::size_t>(end - exponent));
    exponent[0] = '.';
    exponent[1] = '0';
    return end + 2;
}

char* putText(char* out, const RecordText& text) {
    *out++ = '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
            *out++ = static_cast<char>(byte);
        } else if (byte == '"' || byte == '\\') {
            *out++ = '\\';
            *out++ = static_cast<char>(byte);
        } else {
            out = putLiteral(out, "\\u00");
            *out++ = kHex[byte >> 4];
            *out++ = kHex[byte & 0xf];
        }
    }
    *out++ = '"';
    return out;
}

template <typename Array, typename Put>
char* putArray(char* out, const Array& values, std::size_t slotCount, Put put) {
    *out++ = '[';
    for (std::size_t i = 0; i < slotCount; ++i) {
        if (i)
            *out++ = ',';
        out = put(out, values[i]);
    }
    *out++ = ']';
    return out;
}

char* putValue(char* out, const FlightRecord& record, RecordLayout layout,
               const RecordField& field) {
    // The record has room for the largest slot count; only the slots of this layout are written.
    const std::size_t slotCount = rwrSlots(layout);
    // The case is chosen by the type of the member pointer, while maxValueJson() goes by
    // field.type, so the two must agree in each table row.
    return std::visit(
        Overloaded{
            [&](float FlightRecord::*member) { return putSingle(out, record.*member); },
            [&](std::int32_t FlightRecord::*member) { return writeLong(out, record.*member); },
            [&](RecordText FlightRecord::*member) { return putText(out, record.*member); },
            [&](RwrLongs FlightRecord::*member) {
                return putArray(out, record.*member, slotCount,
                                [](char* o, std::int32_t v) { return writeLong(o, v); });
            },
            [&](RwrSingles FlightRecord::*member) {
                return putArray(out, record.*member, slotCount, putSingle);
            },
        },
        field.member);
}

std::size_t maxValueJson(const RecordField& field) {
    switch (field.type) {
    case FieldType::Single:
        return kMaxSingleJson;
    case FieldType::Long:
        return kMaxLongJson;
    case FieldType::Text:
        return kMaxTextJson;
    case FieldType::LongArray:
        // Two brackets, and a comma counted for each slot, one more than is written.
        return 2 + kMaxRwrSlots * (kMaxLongJson + 1);
    case FieldType::SingleArray:
        return 2 + kMaxRwrSlots * (kMaxSingleJson + 1);
    }
    // Reached only by a value outside the enum. Without a default case the compiler can warn when
    // a new type has no bound here.
    return 0;
}

// `"name":` + value + ",".
std::size_t maxMemberJson(const RecordField& field) {
    // The 4 stands for two quotes, the colon and the comma.
    return field.name.size() + 4 + maxValueJson(field);
}

std::size_t maxDocumentJson() {
    // braces, "api", "tick", "merged", "state" and "age", "model", "simActive"
    std::size_t bytes = 192;
    // Counts the fields of both layouts, so one bound serves whichever model is selected.
    for (const RecordField& field : kRecordFields)
        bytes += maxMemberJson(field);
    return bytes + kNumberWriteRoom; // the number writers' scratch room behind the last text
}

std::string_view typeName(FieldType type) {
    switch (type) {
    case FieldType::Single:
        return "single";
    case FieldType::Long:
        return "long";
    case FieldType::Text:
        return "text";
    case FieldType::LongArray:
        return "longArray";
    case FieldType::SingleArray:
        return "singleArray";
    }
    return {};
}

} // namespace

FieldSet allFields() {
    // Includes fields the current layout lacks; flightDataJson() leaves those out by its
    // hasField() test.
    return FieldSet{}.set();
}

QByteArray flightDataJson(const FlightDataState& state) {
    JsonHead head;
    head.api = true;
    return flightDataJson(state, allFields(), head);
}

QByteArray flightDataJson(const FlightDataState& state, const FieldSet& fields, JsonHead head) {
    // Worked out once, on the first call, since the field table never changes.
    static const std::size_t maxBytes = maxDocumentJson();
    QByteArray document(static_cast<qsizetype>(maxBytes), Qt::Uninitialized);
    char* out = document.data();
    *out++ = '{';
    if (head.api) {
        out = putLiteral(out, "\"api\":");
        out = std::to_chars(out, out + 12, kApiVersion).ptr;
        *out++ = ',';
    }
    if (head.tick) {
        out = putLiteral(out, "\"tick\":");
        // 21 characters hold any 64-bit integer, sign included.
        out = std::to_chars(out, out + 21, *head.tick).ptr;
        *out++ = ',';
    }
    if (head.merged)
        out = putLiteral(out, "\"merged\":true,");
    if (head.state) {
        out = putLiteral(out, "\"state\":\"");
        out = putLiteral(out, freshnessWord(*head.state));
        // The age always accompanies the state, and is null when there is none to give.
        out = putLiteral(out, "\",\"age\":");
        if (head.ageMs)
            out = std::to_chars(out, out + 21, *head.ageMs).ptr;
        else
            out = putLiteral(out, "null");
        *out++ = ',';
    }
    if (head.model) {
        out = putLiteral(out, "\"model\":\"");
        out = putLiteral(out, state.memoryModelCode());
        out = putLiteral(out, "\",");
    }
    if (head.simActive)
        out = putLiteral(out, state.simActive() ? "\"simActive\":true," : "\"simActive\":false,");
    const RecordLayout layout = layoutOf(state.memoryModel());
    const FlightRecord& record = state.currentRecord();
    // The index is both the row in kRecordFields and the bit in the field set, so reordering the
    // table changes what a stored set selects.
    for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
        const RecordField& field = kRecordFields[i];
        if (!fields.test(i) || !hasField(layout, field))
            continue;
        *out++ = '"';
        out = putLiteral(out, field.name);
        out = putLiteral(out, "\":");
        out = putValue(out, record, layout, field);
        *out++ = ',';
    }
    // Each member ends with a comma and the last one is dropped here. With no members the previous
    // character is the opening brace, and the result is {}.
    if (out[-1] == ',')
        --out;
    *out++ = '}';
    // Cuts off the part of the buffer that was never written.
    document.truncate(out - document.constData());
    return document;
}

// Shares putValue() with the whole document, so a value reads the same in both. It does not ask
// whether the layout has the field; that is up to the caller.
QByteArray fieldValueJson(const FlightRecord& record, RecordLayout layout,
                          const RecordField& field) {
    QByteArray value(static_cast<qsizetype>(maxValueJson(field) + kNumberWriteRoom),
                     Qt::Uninitialized);
    char* const end = putValue(value.data(), record, layout, field);
    value.truncate(end - value.constData());
    return value;
}

QByteArray fieldListJson() {
    QByteArray json = "{";
    for (const MemoryModel model : kAllMemoryModels) {
        // The text starts as a single brace, so a greater size means that a model has already been
        // written.
        if (json.size() > 1)
            json += ',';
        json += '"';
        json += modelCode(model);
        json += "\":[";
        const RecordLayout layout = layoutOf(model);
        bool first = true;
        for (const RecordField& field : kRecordFields) {
            if (!hasField(layout, field))
                continue;
            if (!first)
                json += ',';
            first = false;
            // Characters for a text, slots in this layout for an array, 1 for a single number.
            const std::size_t length = field.type == FieldType::Text ? kTextLength
                                       : isArray(field.type)         ? rwrSlots(layout)
                                                                     : 1;
            json += "{\"name\":\"";
            json += field.name;
            json += "\",\"type\":\"";
            json += typeName(field.type);
            json += "\",\"length\":";
            json += QByteArray::number(static_cast<qulonglong>(length));
            json += '}';
        }
        json += ']';
    }
    json += '}';
    return json;
}

QByteArray areaWarningJson(const FlightDataState& state) {
    const std::optional<AreaShortfall> shortfall = state.areaShortfall();
    if (!shortfall)
        return "null";
    // Escaped as Qt writes JSON strings.
    const QByteArray array =
        QJsonDocument(QJsonArray{QString::fromStdString(areaWarningText(*shortfall))})
            .toJson(QJsonDocument::Compact);
    // The text was wrapped in an array of one to have it escaped; this takes the brackets off and
    // keeps the quotes. For the text ab, the 6 bytes ["ab"] become the 4 bytes "ab".
    return array.mid(1, array.size() - 2);
}

} // namespace zavrix

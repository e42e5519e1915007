/*
 * Writes record values as text, either one value into a caller's buffer or the whole current
 * record as one JSON object. Both ways visit the member pointer of a kRecordFields entry to choose
 * the format by type, and share writeSingle and writeLong, so a finite number reads the same in
 * both. They part on text, copied raw for a single value but quoted and escaped in JSON, and on
 * arrays, where one gives a slot and the other a list.
 */
#include "valuepayload.h"

#include "overloaded.h"

#include <cmath>
#include <variant>

namespace zavrix {

// The view points into out, so it lasts only until the buffer is reused, and its length marks the
// end, not a terminator. No size is passed: out must have room for the longest number or text.
std::string_view valuePayload(const FlightRecord& record, ValueRef value, char* out) {
    const RecordField& field = kRecordFields[static_cast<std::size_t>(value.field)];
    const std::size_t slot = value.slot < 0 ? 0 : static_cast<std::size_t>(value.slot);
    const char* end = std::visit(
        Overloaded{
            [&](float FlightRecord::*member) { return writeSingle(out, record.*member); },
            [&](std::int32_t FlightRecord::*member) { return writeLong(out, record.*member); },
            [&](RecordText FlightRecord::*member) {
                const RecordText& text = record.*member;
                std::copy(text.begin(), text.end(), out);
                return out + text.size();
            },
            [&](RwrLongs FlightRecord::*member) { return writeLong(out, (record.*member)[slot]); },
            [&](RwrSingles FlightRecord::*member) {
                return writeSingle(out, (record.*member)[slot]);
            }},
        field.member);
    return {out, static_cast<std::size_t>(end - out)};
}

namespace {

void appendSingle(QByteArray& json, float value) {
    char text[kNumberWriteRoom];
    const char* end = writeSingle(text, value);
    // JSON has no NaN or infinity, so such values go out as strings.
    const bool plainNumber = std::isfinite(value);
    if (!plainNumber)
        json += '"';
    json.append(text, end - text);
    if (!plainNumber)
        json += '"';
}

void appendLong(QByteArray& json, std::int32_t value) {
    char text[kNumberWriteRoom];
    json.append(text, writeLong(text, value) - text);
}

void appendText(QByteArray& json, const RecordText& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    json += '"';
    for (const char c : text) {
        // char may be signed, and a negative value would shift to a negative index into kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            json += '\\';
            json += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            json += c;
        } else {
            json += "\\u00";
            json += kHex[byte >> 4];
            json += kHex[byte & 15];
        }
    }
    json += '"';
}

} // namespace

QByteArray frameNumbersJson(const FlightDataState& state) {
    const RecordLayout layout = layoutOf(state.memoryModel());
    const FlightRecord& record = state.currentRecord();
    QByteArray json;
    json.reserve(8192);
    json += "{\"simActive\":";
    json += state.simActive() ? "true" : "false";
    json += ",\"model\":\"";
    json += state.memoryModelCode();
    json += '"';
    for (const RecordField& field : kRecordFields) {
        // A field without slots in this layout is left out, key and all, so a reader has to expect
        // missing keys.
        const std::size_t slotTotal = RecordChangeDetector::slotCount(layout, field);
        if (slotTotal == 0)
            continue;
        json += ",\"";
        json += field.name;
        json += "\":";
        std::visit(
            Overloaded{
                [&](float FlightRecord::*member) { appendSingle(json, record.*member); },
                [&](std::int32_t FlightRecord::*member) { appendLong(json, record.*member); },
                [&](RecordText FlightRecord::*member) { appendText(json, record.*member); },
                [&](RwrLongs FlightRecord::*member) {
                    json += '[';
                    // The list stops at the slots of the current layout, and a value's position in
                    // it is its slot number.
                    for (std::size_t slot = 0; slot < slotTotal; ++slot) {
                        if (slot != 0)
                            json += ',';
                        appendLong(json, (record.*member)[slot]);
                    }
                    json += ']';
                },
                [&](RwrSingles FlightRecord::*member) {
                    json += '[';
                    for (std::size_t slot = 0; slot < slotTotal; ++slot) {
                        if (slot != 0)
                            json += ',';
                        appendSingle(json, (record.*member)[slot]);
                    }
                    json += ']';
                }},
            field.member);
    }
    json += '}';
    return json;
}

} // namespace zavrix

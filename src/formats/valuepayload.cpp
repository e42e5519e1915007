#include "formats/valuepayload.h"

#include "common/overloaded.h"
#include "formats/flightdatajson.h"

#include <variant>

namespace zavrix {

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

std::string statePayload(const FlightDataState& state) {
    std::string json = "{\"simActive\":";
    json += state.simActive() ? "true" : "false";
    json += ",\"model\":\"";
    json += state.memoryModelCode();
    json += "\",\"warning\":";
    json += areaWarningJson(state).toStdString();
    json += '}';
    return json;
}

} // namespace zavrix

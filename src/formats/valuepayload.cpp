/*
 * Renders one record value as message text in a buffer the caller lends, and a shortfall of the
 * shared memory area as a warning sentence.
 */
#include "formats/valuepayload.h"

#include "common/overloaded.h"

#include <variant>

namespace zavrix {

std::string_view valuePayload(const FlightRecord& record, ValueRef value, char* out) {
    const RecordField& field = kRecordFields[static_cast<std::size_t>(value.field)];
    // A negative slot becomes 0; only the two array alternatives below read it.
    const std::size_t slot = value.slot < 0 ? 0 : static_cast<std::size_t>(value.slot);
    // Every alternative returns the position just past its last character, in one common type as
    // std::visit requires, so end - out is the length.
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
    // The view points into out and has no terminator: it holds only until the caller reuses the
    // buffer.
    return {out, static_cast<std::size_t>(end - out)};
}

std::string warningPayload(const FlightDataState& state) {
    const std::optional<AreaShortfall> shortfall = state.areaShortfall();
    return shortfall ? areaWarningText(*shortfall) : std::string();
}

} // namespace zavrix

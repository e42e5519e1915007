#pragma once

#include "flightdata/flightdatastate.h"
#include "flightdata/freshness.h"
#include "flightdata/recordfields.h"

#include <QByteArray>

#include <bitset>
#include <cstdint>
#include <optional>

namespace zavrix {

// A choice of record fields: bit i stands for kRecordFields[i].
using FieldSet = std::bitset<kRecordFields.size()>;

FieldSet allFields();

// The version of the documents' shape: fields may be added under the same number; a field
// renamed, removed or given another meaning takes a new one.
inline constexpr int kApiVersion = 1;

// What leads a document, in this order: "api", "tick", "merged", "state" with "age", "model",
// "simActive".
struct JsonHead {
    bool api = false;
    std::optional<std::uint64_t> tick{};
    // The values come from more than one tick's changes (the client was held back).
    bool merged = false;
    std::optional<Freshness> state{};
    std::optional<std::int64_t> ageMs{}; // "age": null without it (no area)
    bool model = true;
    bool simActive = true;
    friend bool operator==(const JsonHead&, const JsonHead&) = default;
};

// The flight data as one JSON object, pure ASCII:
//   {"api":1,"model":"OF","simActive":true,"ShipNorth":1.5,...}
// then every field of the current model's layout in table order, by its field name.
//   long    decimal, as the frames write it
//   single  the frame's text: the shortest text that reads back to the same 32 bits, with ".0"
//           added to a mantissa without "." (so "1" is 1.0, "-0" is -0.0, "1e+20" is 1.0e+20);
//           NaN and the infinities, which JSON numbers cannot hold, as the frame's strings
//           "NaN(0x7fc00000)", "Infinity", "-Infinity"
//   text    a string of 130 characters, one per byte, each the character of the byte's code
//           (U+0000..U+00FF); printable ASCII as itself except " and \, every other byte as
//           \u00xx, so NULs, CRs and bytes over 127 survive. Encoding the string as Latin-1
//           gives the bytes back.
//   array   a JSON array of the layout's slot count (41 OF/AF, 21 BMS2)
QByteArray flightDataJson(const FlightDataState& state);
// The same for a choice of fields: fields the current layout lacks are left out, and the head
// holds only what `head` asks for. An empty choice with an empty head is "{}".
QByteArray flightDataJson(const FlightDataState& state, const FieldSet& fields, JsonHead head);

// One field's value alone, in the rules above (for per-field consumers).
QByteArray fieldValueJson(const FlightRecord& record, RecordLayout layout,
                          const RecordField& field);

// The field list per model, for clients that build their own views:
//   {"OF":[{"name":"ShipNorth","type":"single","length":1},...],"BMS2":[...],"AF":[...]}
// type: "single", "long", "text", "longArray" or "singleArray"; length: 1 for a single or long,
// 130 for a text (bytes), the slot count for an array.
QByteArray fieldListJson();

// The area's shortfall for the selected model as a JSON value: the warning sentence as a
// string, or null when the area fits (the "warning" of /api/status).
QByteArray areaWarningJson(const FlightDataState& state);

} // namespace zavrix

#pragma once

#include "common/parsed.h"
#include "flightdata/recordfields.h"
#include "formats/recording.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace zavrix {

// One exported column: a field, or one slot of an array field.
struct ExportColumn {
    const RecordField* field = nullptr;
    int slot = -1;   // -1: the whole field (every slot of an array)
    QByteArray name; // "KIAS", "Bearing[3]"; in CSV an array's whole field is one column
};                   // per slot

// The columns a --fields list names (KIAS, Bearing, Bearing[3]); without names every field
// of the layout. The reason names the field that is not known.
Parsed<std::vector<ExportColumn>> exportColumns(const QStringList& names, RecordLayout layout);

// Rows of exported samples in exact number text: the frames' text for every single (NaN
// payloads, -0 and the infinities included) and decimal longs.
class RowFormat {
public:
    enum class Kind { Csv, Jsonl };
    RowFormat(Kind kind, std::vector<ExportColumn> columns);

    // The CSV header line; empty for JSONL.
    QByteArray head() const;
    // One line, its "\n" included: time in seconds (to the microsecond), tick, model, state,
    // then the columns. A field the sample's layout lacks is empty (CSV) or left out (JSONL).
    QByteArray row(const recording::Sample& sample, std::int64_t timeUs) const;

private:
    Kind m_kind;
    std::vector<ExportColumn> m_columns;
    // Every column with its array slots written out, for CSV.
    std::vector<ExportColumn> m_csvColumns;
};

// A recorded action as a JSON line of its own, told from a tick's by its "action" member:
// {"time":12.000345,"action":"SimICPTILS","source":"bus::1.42","kind":"press",
//  "accepted":false,"reason":"no bridge is connected"}
QByteArray actionJsonLine(const recording::Action& action);
// "press", "down" or "up".
std::string_view actionKindWord(recording::Action::Kind kind);

// Seconds with six decimals, exactly: 12.000345, -0.5 is never written (times start at 0).
QByteArray secondsText(std::int64_t us);
// A record text the way the values file writes it: in double quotes, trailing NULs left
// out, every byte outside printable ASCII and " and \ escaped (\0 \n \r \t \\ \" \xNN).
QByteArray quotedText(const RecordText& text);

} // namespace zavrix

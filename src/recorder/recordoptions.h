#pragma once

#include "server/optionrow.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace zavrix {

// Where recordings go: a new file per flight in a folder, or one file for the whole run.
struct RecordingPlace {
    QString folder;  // flight-<local start time>.zrec inside it, one per appearance of the area
    QString oneFile; // this file for everything, when folder is empty
    // Past this many bytes the flight goes on in its next part (...-part2.zrec); 0: no limit.
    std::uint64_t maxSize = 0;
};

// The recorder's start options (--record, --record-max-size).
using RecordOptions = RecordingPlace;

std::vector<OptionRow<RecordOptions>> recordOptionRows();

// How the options fit together, once the settings file and the command line are both read.
Checked checkRecordOptions(const RecordOptions& options);

// SIZE: bytes, or with k, M or G (1024-based): "500M". At least kMinRecordPartSize, so that a
// part holds more than a few seconds.
Parsed<std::uint64_t> parseRecordMaxSize(const QString& text);

inline constexpr std::uint64_t kMinRecordPartSize = 64 * 1024; // bytes

} // namespace zavrix

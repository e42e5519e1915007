/*
 * Defines the recorder's two start options and their checks. Each row's function checks one value
 * and stores it in RecordOptions; checkRecordOptions() then judges the combination, which a single
 * row cannot do because the options may come in any order.
 */
#include "recorder/recordoptions.h"

#include "common/wholenumber.h"

#include <QFileInfo>

namespace zavrix {

std::vector<OptionRow<RecordOptions>> recordOptionRows() {
    return {
        {QStringLiteral("record"), QStringLiteral("DIR"),
         QStringLiteral("Record every flight into DIR (made when missing): one file per "
                        "appearance of the simulator's area, named by its start time, e.g. "
                        "flight-2027-01-03T08-55-14.zrec. zavrix-feed --replay plays it back."),
         [](const QString& value, RecordOptions& options) {
             const QFileInfo folder(value);
             if (value.isEmpty())
                 return Checked::failure(QStringLiteral("needs a folder"));
             if (folder.exists() && !folder.isDir())
                 return Checked::failure(
                     QStringLiteral("%1 is a file, not a folder").arg(quotedValue(value)));
             // Stored as an absolute path, so a later change of the working directory does not
             // move the recordings.
             options.folder = folder.absoluteFilePath();
             return accepted();
         }},
        {QStringLiteral("record-max-size"), QStringLiteral("SIZE"),
         QStringLiteral("Go on in a new part (...-part2.zrec) once a recording would grow past "
                        "SIZE bytes (k, M, G: 500M). No limit by default."),
         [](const QString& value, RecordOptions& options) {
             const Parsed<std::uint64_t> size = parseRecordMaxSize(value);
             if (!size)
                 return Checked::failure(size.reason());
             options.maxSize = *size;
             return accepted();
         }},
    };
}

Checked checkRecordOptions(const RecordOptions& options) {
    // A parsed size is never 0, so 0 can stand for no limit here.
    if (options.maxSize > 0 && options.folder.isEmpty())
        return Checked::failure(QStringLiteral("--record-max-size needs --record DIR"));
    return accepted();
}

Parsed<std::uint64_t> parseRecordMaxSize(const QString& text) {
    const auto refused = [&text] {
        return Parsed<std::uint64_t>::failure(
            QStringLiteral("must be a size in bytes from 65536, optionally with k, M or G "
                           "(500M), not %1")
                .arg(quotedValue(text)));
    };
    QString digits = text;
    std::uint64_t unit = 1;
    if (!digits.isEmpty()) {
        // Only k is accepted in both cases. A lower-case m or g sets no unit and stays in the
        // digits.
        switch (digits.back().toLatin1()) {
        case 'k':
        case 'K':
            unit = 1024;
            break;
        case 'M':
            unit = 1024 * 1024;
            break;
        case 'G':
            unit = 1024 * 1024 * 1024;
            break;
        default:
            break;
        }
        if (unit > 1)
            digits.chop(1);
    }
    // Dividing the limit by the unit bounds the product at 2^50, so the multiplications below
    // cannot overflow. For "500M" the unit is 1,048,576, the limit 1,073,741,824 and the result
    // 524,288,000.
    const std::uint64_t limit = (std::uint64_t{1} << 50) / unit; // a pebibyte is plenty
    const Result<std::uint64_t> number = readWholeNumber(digits.toStdString(), 1, limit);
    // The minimum applies to the product, not the number: "64k" gives 65,536 and passes, "63k"
    // gives 64,512 and is refused.
    if (!number || *number * unit < kMinRecordPartSize)
        return refused();
    return *number * unit;
}

} // namespace zavrix

#pragma once

#include "web/httpfront.h"
#include "web/recordingsummary.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <sys/stat.h>

namespace zavrix {

// What the recordings' answers may cost. Each answer is worked out on the event loop while
// every other client waits, so each is bounded: a file is read once per answer at most, a
// list reads only so much of files it has not seen, an answer holds so many values.
struct RecordingsLimits {
    // Files listed, the newest names first.
    std::size_t maxListed = 1000;
    // Larger files are listed but not read: 4 hours of the demo flight at 50 Hz are 116 MiB
    // and take about 0.6 s to read (bytes).
    std::uint64_t maxFileBytes = 128ull * 1024 * 1024;
    // What one list reads of files it has no summary of yet (bytes); the rest are listed
    // "pending" and read by the next list. At least one file is read each time.
    std::uint64_t listScanBytes = 128ull * 1024 * 1024;
    // Values (times included) one series answer holds, as /api/history: about 4 MB of JSON.
    std::size_t maxAnswerValues = 250000;
};

// The recorder's folder as the web service reads it (GET /api/recordings and
// /api/recordings/NAME): never written, never left. A name from a request is served only when
// a fresh listing of the folder holds it: a regular file directly inside, "*.zrec", no dot
// first, never through a link; it is opened without following a link or waiting on a FIFO.
// Summaries are kept per file while its device, inode, size and times stay the same,
// so a list reads each finished recording once.
class RecordingsFolder {
public:
    explicit RecordingsFolder(QString folder, RecordingsLimits limits = {});

    // {"api":1,"recording":true,"error":null,"recordings":[{"name":"flight-....zrec",
    //  "pending":false,"tooLarge":false,"start":...,...},...]}: the summary's members
    // (recordingsummary.h) for each file read; "pending":true or "tooLarge":true with the
    // name and size alone for the others. error: why the folder cannot be read, else null (a
    // folder not made yet lists nothing).
    HttpReply listReply();
    // The values of a recording (recordingseries.h) with its name, start and part; 404 for a
    // name the listing does not hold, 400 for a bad query or an answer too large.
    HttpReply seriesReply(const QString& name, const QString& query);

    // A recording a replay may play: the file's path and, when it is small enough to read
    // here, its summary. nullopt for a name the fresh listing does not hold, or one that is
    // no longer a regular file.
    struct Playable {
        QString path;
        std::optional<RecordingSummary> summary;
    };
    std::optional<Playable> playable(const QString& name);

private:
    struct Listed {
        QString name;
        struct stat status;
    };
    struct Cached {
        dev_t device;
        ino_t inode;
        off_t size;
        std::int64_t modifiedNs;
        std::int64_t changedNs;
        RecordingSummary summary;
    };
    // The folder's recordings now, the newest names first, at most maxListed.
    std::vector<Listed> list(int directoryFd) const;
    const RecordingSummary* cached(const QString& name, const struct stat& status) const;
    void keep(const QString& name, const struct stat& status, RecordingSummary summary);

    QString m_folder;
    RecordingsLimits m_limits;
    std::map<QString, Cached> m_summaries;
};

} // namespace zavrix

/*
 * Answers requests about the recordings folder: the list with summaries, the values of one
 * recording, and the path and summary a replay needs. Each public call opens the folder anew,
 * lists it through that descriptor and opens files relative to the same descriptor, so the listing
 * and the opening concern one directory even if the path is changed meanwhile. The calls share
 * m_summaries: cached() gives a summary only while the file's status matches, keep() stores one
 * after a full read, and listReply() drops the entries it no longer needs.
 */
#include "web/recordingsfolder.h"

#include "common/filedescriptor.h"
#include "formats/recordingfilesource.h"
#include "web/recordingseries.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace zavrix {
namespace {

constexpr char kJson[] = "application/json";
constexpr char kPlain[] = "text/plain; charset=utf-8";
const QString kSuffix = QStringLiteral(".zrec");

HttpReply textReply(int status, const QString& text) {
    return HttpReply{status, kPlain, text.toUtf8() + '\n'};
}

// asciiJsonString puts the client's text in quotes and escapes all but printable ASCII, so
// fromLatin1 loses nothing and control characters do not reach the reply raw.
HttpReply notFound(const QString& name) {
    return textReply(404, QStringLiteral("no recording named %1 (GET /api/recordings lists them)")
                              .arg(QString::fromLatin1(asciiJsonString(name))));
}

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// A name a recording may have: "*.zrec" with something before it, no dot first, no path
// separator, and bytes that are UTF-8 text (so that the name a client sends back is the same).
bool recordingName(const char* bytes, QString& name) {
    // The suffix alone is five bytes, so the shortest name that passes has six, as "a.zrec".
    const std::size_t length = std::strlen(bytes);
    if (length <= 5 || bytes[0] == '.' || std::strchr(bytes, '/') != nullptr)
        return false;
    name = QString::fromUtf8(bytes, static_cast<qsizetype>(length));
    // Bytes that are not UTF-8 decode to the replacement character and encode back differently, so
    // the comparison refuses them. A name that truly holds that character would survive the round
    // trip, hence the separate test.
    return name.endsWith(kSuffix) && name.toUtf8() == QByteArray(bytes, length) &&
           !name.contains(QChar::ReplacementCharacter);
}

} // namespace

RecordingsFolder::RecordingsFolder(QString folder, RecordingsLimits limits)
    : m_folder(std::move(folder))
    , m_limits(limits) {}

// The duplicated descriptor shares its read position with directoryFd, so a second list() on the
// same descriptor would go on where the first one ended. Each caller opens the folder and lists it
// once.
std::vector<RecordingsFolder::Listed> RecordingsFolder::list(int directoryFd) const {
    std::vector<Listed> found;
    // The directory stream takes a descriptor of its own: directoryFd stays for the opening.
    const int streamFd = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    if (streamFd < 0)
        return found;
    // From here the stream owns streamFd, and closedir closes both. When fdopendir fails, the
    // descriptor is still ours and the deleter does not run, so it is closed by hand.
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::fdopendir(streamFd), &::closedir);
    if (!directory) {
        ::close(streamFd);
        return found;
    }
    while (const dirent* entry = ::readdir(directory.get())) {
        QString name;
        if (!recordingName(entry->d_name, name))
            continue;
        Listed listed{name, {}};
        // Of what the name is itself, never of what a link leads to.
        if (::fstatat(directoryFd, entry->d_name, &listed.status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(listed.status.st_mode))
            continue;
        found.push_back(std::move(listed));
    }
    // Recordings are named after their start time: the newest first.
    std::sort(found.begin(), found.end(),
              [](const Listed& a, const Listed& b) { return a.name > b.name; });
    // readdir gives names in no useful order, so the cut has to come after the sort for the newest
    // to be the ones that stay.
    if (found.size() > m_limits.maxListed)
        found.resize(m_limits.maxListed);
    return found;
}

// nullptr when nothing is kept for the name or the file has changed since. The pointer leads into
// m_summaries and is good only until that entry is replaced or the map is.
const RecordingSummary* RecordingsFolder::cached(const QString& name,
                                                 const struct stat& status) const {
    const auto found = m_summaries.find(name);
    if (found == m_summaries.end())
        return nullptr;
    const Cached& c = found->second;
    // The change time is compared too, because a program can set the modification time back after
    // writing but that very act moves the change time.
    const bool same = c.device == status.st_dev && c.inode == status.st_ino &&
                      c.size == status.st_size && c.modifiedNs == nanoseconds(status.st_mtim) &&
                      c.changedNs == nanoseconds(status.st_ctim);
    return same ? &c.summary : nullptr;
}

// Replaces a stale entry of the same name. The status must be that of the file the summary was
// read from, or cached() would vouch for the wrong contents.
void RecordingsFolder::keep(const QString& name, const struct stat& status,
                            RecordingSummary summary) {
    m_summaries.insert_or_assign(name, Cached{status.st_dev, status.st_ino, status.st_size,
                                              nanoseconds(status.st_mtim),
                                              nanoseconds(status.st_ctim), std::move(summary)});
}

HttpReply RecordingsFolder::listReply() {
    QByteArray json = "{\"api\":1,\"recording\":true,\"error\":";
    const FileDescriptor directory(
        ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened still answers 200 with an empty list; the cause goes into
    // "error".
    if (!directory) {
        // The recorder makes the folder with the first flight.
        json += errno == ENOENT
                    ? QByteArray("null")
                    : asciiJsonString(QStringLiteral("the folder cannot be read: %1")
                                          .arg(QString::fromLocal8Bit(std::strerror(errno))));
        json += ",\"recordings\":[]}";
        return HttpReply{200, kJson, json};
    }
    json += "null,\"recordings\":[";
    const std::vector<Listed> listed = list(directory.get());
    std::uint64_t scanned = 0;
    bool first = true;
    // Summaries carried over to the next list. Files that are gone, pending or cut off by
    // maxListed are not copied and so lose theirs.
    std::map<QString, Cached> kept;
    for (const Listed& file : listed) {
        json += first ? "{\"name\":" : ",{\"name\":";
        first = false;
        json += asciiJsonString(file.name);
        const auto size = static_cast<std::uint64_t>(file.status.st_size);
        const RecordingSummary* summary = cached(file.name, file.status);
        // The first file read may exceed listScanBytes on its own, so each list makes headway;
        // later ones must fit in what is left. With a limit of 128 MiB and unread files of 100, 40
        // and 20 MiB, the first is read, the second would make 140 and stays pending, and the
        // third makes 120 and is read.
        if (!summary && size <= m_limits.maxFileBytes &&
            (scanned == 0 || scanned + size <= m_limits.listScanBytes)) {
            recording::FileSource opened;
            if (opened.openIn(directory.get(), file.name.toStdString())) {
                scanned += opened.size();
                // Kept under the status of the opened file, not the listed one, since a recording
                // in progress may have grown in between. The lookup that follows uses the same
                // status and therefore finds it.
                keep(file.name, opened.status(), summarizeRecording(opened));
                summary = cached(file.name, opened.status());
            }
        }
        if (summary) {
            json += ",\"pending\":false,\"tooLarge\":false," + summaryJsonMembers(*summary) + '}';
            // A summary from cached() means the entry exists, so find() cannot return end() here.
            kept.insert(*m_summaries.find(file.name));
            continue;
        }
        // A file within the size limit that could not be opened is reported as pending too, and
        // the next list tries it again.
        json += size > m_limits.maxFileBytes ? ",\"pending\":false,\"tooLarge\":true"
                                             : ",\"pending\":true,\"tooLarge\":false";
        json += ",\"size\":" + QByteArray::number(size) + '}';
    }
    json += "]}";
    // Only what the folder still holds is kept.
    m_summaries = std::move(kept);
    return HttpReply{200, kJson, json};
}

// The name is checked before the query, so an unknown recording gets 404 even when the query is
// bad as well.
HttpReply RecordingsFolder::seriesReply(const QString& name, const QString& query) {
    const FileDescriptor directory(
        ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return notFound(name);
    const std::vector<Listed> listed = list(directory.get());
    // The name must equal a listed one exactly, and listed names hold no "/", so a request cannot
    // name a path outside the folder.
    if (std::none_of(listed.begin(), listed.end(),
                     [&name](const Listed& file) { return file.name == name; }))
        return notFound(name);
    const Parsed<SeriesQuery> parsed = parseSeriesQuery(query);
    if (!parsed)
        return textReply(400, QStringLiteral("bad recording query: %1").arg(parsed.reason()));
    recording::FileSource opened;
    // Swapped for a link, a FIFO or a device since the listing: not a recording either.
    if (!opened.openIn(directory.get(), name.toStdString()))
        return notFound(name);
    // Measured on the opened file, as it may have grown since the listing.
    if (opened.size() > m_limits.maxFileBytes)
        return textReply(400, QStringLiteral("recording too large: %1 bytes, the web service "
                                             "reads at most %2; plot it with zavrix-record "
                                             "export --plot, or record in parts with "
                                             "--record-max-size")
                                  .arg(opened.size())
                                  .arg(m_limits.maxFileBytes));
    // Needed before the series: seriesValues takes the tick count from it and seriesJsonMembers
    // the first and last times. A kept summary spares reading the file through for it.
    const RecordingSummary* summary = cached(name, opened.status());
    if (!summary) {
        keep(name, opened.status(), summarizeRecording(opened));
        summary = cached(name, opened.status());
    }
    const std::size_t values = seriesValues(*parsed, *summary);
    // Refused before any value is written. At the default limit of 250000, 5000 points of 49
    // fields make 5000 * 50 values and just pass; 50 fields make 255000 and do not.
    if (values > m_limits.maxAnswerValues)
        return textReply(400, QStringLiteral("series too large: %1 points of these fields are "
                                             "%2 values, an answer holds at most %3; ask for "
                                             "fewer fields or points")
                                  .arg(parsed->points)
                                  .arg(values)
                                  .arg(m_limits.maxAnswerValues));
    QByteArray json = "{\"api\":1,\"name\":" + asciiJsonString(name) + ",\"start\":";
    json += summary->header ? QByteArray::number(summary->header->startUnixUs) : "null";
    json += ",\"part\":";
    json += summary->header ? QByteArray::number(summary->header->part) : "null";
    json += ',' + seriesJsonMembers(opened, *summary, *parsed) + '}';
    return HttpReply{200, kJson, json};
}

std::optional<RecordingsFolder::Playable> RecordingsFolder::playable(const QString& name) {
    const FileDescriptor directory(
        ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return std::nullopt;
    const std::vector<Listed> listed = list(directory.get());
    if (std::none_of(listed.begin(), listed.end(),
                     [&name](const Listed& file) { return file.name == name; }))
        return std::nullopt;
    recording::FileSource opened;
    if (!opened.openIn(directory.get(), name.toStdString()))
        return std::nullopt;
    Playable found{m_folder + QLatin1Char('/') + name, std::nullopt};
    // A larger file can still be played; it is returned with its path and no summary.
    if (opened.size() <= m_limits.maxFileBytes) {
        if (!cached(name, opened.status()))
            keep(name, opened.status(), summarizeRecording(opened));
        // cached() cannot return nullptr here: either it just matched this status or keep() has
        // stored an entry under it. The summary is copied, so later changes to the map do not
        // touch it.
        found.summary = *cached(name, opened.status());
    }
    return found;
}

} // namespace zavrix

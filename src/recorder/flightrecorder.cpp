/*
 * Turns the server's ticks into recording files, one flight at a time. changed() opens a flight
 * when the area is present, samples the state and gives the encoder the entries that differ from
 * the last; action() adds input events between them. Each of these, and still(), first passes a
 * due chunk to writeChunk(), which queues it on m_file and moves to a new part when the size limit
 * would be exceeded. With a folder the flight ends when the area goes; with one file it runs until
 * stop().
 */
#include "recorder/flightrecorder.h"

#include "flightdata/recordfields.h"

#include <QDir>
#include <QFileInfo>

#include <span>

namespace zavrix {
namespace {

constexpr int kMaxNameTries = 100; // flight-T.zrec, flight-T-2.zrec, ... flight-T-100.zrec
const QString kSuffix = QStringLiteral(".zrec");

QByteArray recordBytes(const FlightDataState& state) {
    const MemoryModel model = state.memoryModel();
    QByteArray bytes(static_cast<qsizetype>(recordSize(model)), Qt::Uninitialized);
    encodeRecord(
        layoutOf(model), state.currentRecord(),
        std::as_writable_bytes(std::span(bytes.data(), static_cast<std::size_t>(bytes.size()))));
    return bytes;
}

} // namespace

FlightRecorder::FlightRecorder(const FlightDataState& state, RecordingPlace place, LineSink say,
                               LineSink trouble, MonotonicClock clock, WallClock wallClock)
    : m_state(state)
    , m_place(std::move(place))
    , m_say(std::move(say))
    , m_trouble(std::move(trouble))
    , m_clock(std::move(clock))
    , m_wallClock(std::move(wallClock)) {}

FlightRecorder::~FlightRecorder() {
    stop();
}

// Microseconds since the flight began, rounded down: 1,999 ns gives 1. It has meaning only after
// openFlight() has set m_startNs.
std::int64_t FlightRecorder::nowUs() const {
    return (m_clock() - m_startNs) / 1000;
}

void FlightRecorder::changed(std::uint64_t tick, Freshness freshness) {
    const bool present = m_state.areaPresent();
    if (!m_recording) {
        if (!present)
            return;
        // The result can be ignored: on failure m_failed is set while m_recording stays true, so
        // later ticks do not try to create the file again.
        openFlight();
    }
    recording::Sample sample;
    sample.timeUs = nowUs();
    sample.tick = tick;
    sample.model = m_state.memoryModel();
    sample.state = freshness;
    sample.record = recordBytes(m_state);
    // The due chunk goes out before the sample is added, so this sample belongs to the next chunk.
    if (m_encoder.due(sample.timeUs))
        writeChunk();
    // Time and tick are left out of the comparison, as they would make unchanged data look new.
    // m_ticks == 0 forces a first entry, because m_last may still hold the end of the previous
    // flight.
    const bool differs = m_ticks == 0 || sample.model != m_last.model ||
                         sample.state != m_last.state || sample.record != m_last.record;
    if (differs && !m_failed) {
        m_encoder.add(sample);
        ++m_ticks;
        m_last = std::move(sample);
    }
    // The simulator quit: its flight is over.
    if (!present && !m_place.folder.isEmpty())
        stop();
}

void FlightRecorder::still() {
    if (m_recording && m_encoder.due(nowUs()))
        writeChunk();
}

void FlightRecorder::action(recording::Action action) {
    if (!m_recording || m_failed)
        return;
    action.timeUs = nowUs();
    if (m_encoder.due(action.timeUs))
        writeChunk();
    m_encoder.addAction(action);
}

void FlightRecorder::stop() {
    if (!m_recording)
        return;
    // The chunk has to be queued while the file is open, since append() ignores bytes once it is
    // closed.
    writeChunk();
    closeFile();
    m_recording = false;
    m_failed = false;
}

bool FlightRecorder::openFlight() {
    m_recording = true;
    m_failed = false;
    m_ticks = 0;
    // Entries are timed by the monotonic clock, so setting the system clock during a flight does
    // not shift them; the wall clock serves only the header and the file name.
    m_startNs = m_clock();
    const QDateTime wall = m_wallClock();
    m_startUnixUs = wall.toMSecsSinceEpoch() * 1000;
    m_part = 1;
    if (m_place.folder.isEmpty()) {
        // "a/run.zrec" gives the base "a/run", so its second part is "a/run-part2.zrec". Part 1
        // keeps the name exactly as given.
        m_baseName = m_place.oneFile.endsWith(kSuffix)
                         ? m_place.oneFile.left(m_place.oneFile.size() - kSuffix.size())
                         : m_place.oneFile;
    } else {
        const QDir folder(m_place.folder);
        const QString stamp =
            QStringLiteral("flight-") + wall.toString(QStringLiteral("yyyy-MM-ddTHH-mm-ss"));
        m_baseName.clear();
        for (int n = 1; n <= kMaxNameTries && m_baseName.isEmpty(); ++n) {
            const QString candidate =
                folder.filePath(n == 1 ? stamp : stamp + QStringLiteral("-%1").arg(n));
            if (!QFileInfo::exists(candidate + kSuffix))
                m_baseName = candidate;
        }
        // With all 100 names taken, the plain stamp is used again; create() refuses an existing
        // file, so the flight is reported as not recorded and nothing is overwritten.
        if (m_baseName.isEmpty())
            m_baseName = folder.filePath(stamp);
    }
    return openPart();
}

bool FlightRecorder::openPart() {
    const QString path =
        m_part == 1 && !m_place.oneFile.isEmpty() && m_place.folder.isEmpty() ? m_place.oneFile
        : m_part == 1                                                         ? m_baseName + kSuffix
                      : m_baseName + QStringLiteral("-part%1").arg(m_part) + kSuffix;
    const QByteArray header =
        recording::encodeFileHeader({recording::kVersion, m_part, m_startUnixUs});
    if (!m_file.create(path, header)) {
        if (m_trouble)
            m_trouble(QStringLiteral("record: cannot create %1: %2; this flight is not recorded")
                          .arg(path, m_file.errorString()));
        m_failed = true;
        return false;
    }
    if (m_say)
        m_say(QStringLiteral("record: writing %1").arg(path));
    return true;
}

void FlightRecorder::writeChunk() {
    if (m_encoder.empty())
        return;
    // Taken before m_failed is checked, so that the entries of a failed flight leave the encoder
    // too.
    const QByteArray chunk = m_encoder.takeChunk();
    if (m_failed)
        return;
    // With a limit of 65,536, a file of 65,000 bytes and a chunk of 1,000, the chunk opens the
    // next part. A part holding only its header takes the chunk whatever its size; otherwise a
    // chunk above the limit would leave an empty part behind.
    if (m_place.maxSize > 0 && m_file.size() > recording::kFileHeaderSize &&
        m_file.size() + static_cast<std::uint64_t>(chunk.size()) > m_place.maxSize) {
        closeFile();
        ++m_part;
        if (!openPart())
            return;
    }
    m_file.append(chunk);
    // Writing happens on the file's own thread, so an error seen here may come from an earlier
    // chunk.
    if (const QString error = m_file.errorString(); !error.isEmpty()) {
        if (m_trouble)
            m_trouble(QStringLiteral("record: cannot write %1: %2; this flight is recorded no "
                                     "further")
                          .arg(m_file.path(), error));
        m_failed = true;
        m_file.close();
    }
}

void FlightRecorder::closeFile() {
    if (!m_file.isOpen())
        return;
    const QString path = m_file.path();
    const std::uint64_t size = m_file.size();
    // close() waits for the queued writes, so only the error read after it is final.
    m_file.close();
    if (const QString error = m_file.errorString(); !error.isEmpty()) {
        if (m_trouble && !m_failed)
            m_trouble(QStringLiteral("record: cannot write %1: %2").arg(path, error));
    } else if (m_say) {
        m_say(QStringLiteral("record: closed %1 (%2 bytes)").arg(path).arg(size));
    }
}

} // namespace zavrix

// The recorder, the replay and zavrix-record as a user runs them: the real server, the real
// feed, real shared-memory areas on names of their own, real files.
#include "formats/recordingreader.h"
#include "polluntil.h"
#include "serverprocess.h"
#include "testarea.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix {
namespace {

using namespace std::chrono_literals;

// Runs the server, the feed and the record tool as separate processes and judges them by their
// files, shared-memory areas, output and exit codes. One test kills a recording server and replays
// what it left; another replays a flight made in the test and watches the area it is written to.
// The last two give the server a folder it cannot make and the tool a damaged file. Recordings are
// read back with readRecording, while chunksIn only counts chunks so that a test can wait on a
// growing file. Exit codes carry meaning throughout: 0 for a sound file, 1 for damage, 2 for wrong
// usage.
const QString kFeed = QStringLiteral(ZAVRIX_FEED_PROGRAM);
const QString kRecordTool = QStringLiteral(ZAVRIX_RECORD_PROGRAM);

// A view, not a copy: the byte array must outlive the span and any reader built on it.
std::span<const std::byte> bytesOf(const QByteArray& bytes) {
    return std::as_bytes(std::span(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// A program of the package, killed when the test process dies.
class Program {
public:
    Program(const QString& program, const QStringList& arguments) {
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start(program, arguments);
    }
    // Ends a program that is still running when a failed ASSERT leaves the test early, and waits
    // for it so that no process stays behind.
    ~Program() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QProcess& process() { return m_process; }
    // Exit code once it ended by itself, -1 when it did not within the patience.
    int finished() {
        // A crash counts as -1 as well, since the exit code means something only after a normal
        // exit.
        if (!m_process.waitForFinished(60000) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }

private:
    QProcess m_process;
};

struct Contents {
    std::vector<recording::Sample> samples;
    std::vector<recording::Damage> damage;
    std::size_t chunks = 0;
};

// The samples are copied out of the reader, so they stay valid after it and the bytes are gone. An
// unreadable file gives empty contents.
Contents readRecording(const QString& path) {
    QFile file(path);
    Contents contents;
    if (!file.open(QIODevice::ReadOnly))
        return contents;
    const QByteArray bytes = file.readAll();
    recording::SampleReader reader(bytesOf(bytes));
    while (const recording::Sample* sample = reader.next())
        contents.samples.push_back(*sample);
    // Asked for after the loop, when the reader has been through the whole file and met all its
    // damage.
    contents.damage = reader.damage();
    contents.chunks = reader.chunks();
    return contents;
}

// The number of sound chunks in a file that is still being written.
std::size_t chunksIn(const QString& path) {
    // A file that cannot be opened counts as having no chunks, so a caller that polls simply tries
    // again.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray bytes = file.readAll();
    recording::ChunkScanner scanner(bytesOf(bytes));
    std::size_t count = 0;
    while (scanner.next())
        ++count;
    return count;
}

// Full paths in the order of the file names; other files in the folder are left out.
QStringList recordingsIn(const QString& folder) {
    QStringList paths;
    for (const QString& name :
         QDir(folder).entryList({QStringLiteral("*.zrec")}, QDir::Files, QDir::Name))
        paths << QDir(folder).filePath(name);
    return paths;
}

// The server is killed as soon as three chunks are on disk, so it has no chance to finish its
// file. What was written must still read back in order and replay to the end.
TEST(RecordProcess, AServerKilledMidFlightLeavesARecordingThatReplays) {
    const std::string area = test::uniqueAreaName();
    Program feed(kFeed,
                 {QStringLiteral("--demo"), QStringLiteral("--interval"), QStringLiteral("20"),
                  QStringLiteral("--shm-name"), QString::fromStdString(area)});
    QTemporaryDir runtime, flights;
    constexpr std::size_t kChunks = 3; // about three seconds of the flight
    QString recordingPath;
    {
        test::ServerProcess server(runtime, area,
                                   {QStringLiteral("--headless"), QStringLiteral("--no-config"),
                                    QStringLiteral("--interval"), QStringLiteral("20"),
                                    QStringLiteral("--record"), flights.path()});
        ASSERT_TRUE(server.waitForOutput(QStringLiteral("record: writing ")))
            << server.errors().toStdString();
        ASSERT_TRUE(test::pollUntil(
            [&] {
                // Exactly one recording is expected. The path is kept only once that file has
                // enough whole chunks, so it is set whenever the poll succeeds.
                const QStringList files = recordingsIn(flights.path());
                if (files.size() != 1 || chunksIn(files.front()) < kChunks)
                    return false;
                recordingPath = files.front();
                return true;
            },
            60s, 20ms));
        // kill() sends SIGKILL, which the server cannot catch; terminate() would let it write out
        // the rest and spoil the test.
        server.process().kill();
        ASSERT_TRUE(server.process().waitForFinished(10000));
    }

    const Contents contents = readRecording(recordingPath);
    ASSERT_GE(contents.chunks, kChunks);
    // At most the chunk being written when it died can be torn.
    ASSERT_LE(contents.damage.size(), 1u);
    if (!contents.damage.empty())
        EXPECT_NE(contents.damage[0].what.find("cut off"), std::string::npos)
            << contents.damage[0].what;
    ASSERT_GT(contents.samples.size(), 10u);
    for (std::size_t i = 1; i < contents.samples.size(); ++i) {
        // Ticks must rise strictly, while two samples may share a time.
        ASSERT_GT(contents.samples[i].tick, contents.samples[i - 1].tick);
        ASSERT_GE(contents.samples[i].timeUs, contents.samples[i - 1].timeUs);
        ASSERT_EQ(contents.samples[i].model, MemoryModel::OF);
        ASSERT_EQ(contents.samples[i].record.size(), static_cast<qsizetype>(kOpenFalconSize));
    }

    // It replays to its end, fast.
    Program replay(kFeed, {QStringLiteral("--replay"), recordingPath, QStringLiteral("--speed"),
                           QStringLiteral("50"), QStringLiteral("--shm-name"),
                           QString::fromStdString(test::uniqueAreaName())});
    // A torn last chunk does not stop the replay, but the feed then reports it by ending with 1
    // instead of 0.
    EXPECT_EQ(replay.finished(), contents.damage.empty() ? 0 : 1)
        << replay.process().readAllStandardError().toStdString();
}

// What the area holds now, nullopt when there is none. Read with pread, not mapped: the feed
// truncates the area when the model changes, and a mapped read past the new end would fault.
std::optional<QByteArray> areaContents(const std::string& name) {
    // An area that exists but is still empty gives an empty array, not nullopt, so a caller can
    // tell "not filled yet" from "not there".
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    QByteArray bytes;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        bytes.resize(info.st_size);
        const ssize_t got = ::pread(fd, bytes.data(), static_cast<std::size_t>(bytes.size()), 0);
        // The area may shrink between fstat and pread. The array is cut to the bytes really read,
        // and to none when the read failed.
        bytes.resize(got > 0 ? got : 0);
    }
    ::close(fd);
    return bytes;
}

// The feed writes the recorded records into the area in their order, each model's into an
// area of that model's size.
TEST(RecordProcess, AReplayWritesTheRecordedRecordsInOrderAndSwitchesModels) {
    // The fixed seed gives the same records on each run. Random bytes make the records differ from
    // one another, so a record found in the area can be traced to its place in the flight.
    std::mt19937 random(5);
    std::vector<recording::Sample> flight;
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("flight.zrec"));
    {
        QByteArray file = recording::encodeFileHeader({});
        recording::ChunkEncoder encoder;
        std::int64_t timeUs = 0;
        for (const MemoryModel model : {MemoryModel::OF, MemoryModel::BMS2, MemoryModel::AF}) {
            for (int i = 0; i < 12; ++i) {
                recording::Sample sample;
                // Adds 40 ms and stores the sum, so the first sample is at 40000 and the 36th at
                // 1440000.
                sample.timeUs = timeUs += 40'000;
                sample.tick = flight.size() + 1;
                sample.model = model;
                sample.record.resize(static_cast<qsizetype>(recordSize(model)));
                for (char& b : sample.record)
                    b = static_cast<char>(random() & 0xff);
                // Asked before add(), so a chunk that is due is closed without the new sample,
                // which then opens the next one.
                if (encoder.due(sample.timeUs))
                    file += encoder.takeChunk();
                encoder.add(sample);
                flight.push_back(sample);
            }
        }
        // Takes the samples added since the last full chunk; without it the end of the flight
        // would be missing.
        file += encoder.takeChunk();
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(file), file.size());
    }

    const std::string area = test::uniqueAreaName();
    // Half speed spreads the 40 ms steps to 80 ms, which gives the 1 ms poll below ample time to
    // see records of each model.
    Program replay(kFeed, {QStringLiteral("--replay"), path, QStringLiteral("--speed"),
                           QStringLiteral("0.5"), QStringLiteral("--shm-name"),
                           QString::fromStdString(area)});
    ASSERT_TRUE(replay.process().waitForStarted());
    // Read back until the feed removes the area at the end; each distinct record seen is one
    // of the flight's, at or after the one seen before.
    std::vector<std::size_t> seen;
    bool removed = false;
    test::pollUntil(
        [&] {
            const std::optional<QByteArray> bytes = areaContents(area);
            if (!bytes) {
                // No area means two things: before the first record the feed has not made it yet,
                // after one it has removed it. The poll also stops when the feed has ended without
                // showing a record.
                removed = !seen.empty();
                return removed || replay.process().state() == QProcess::NotRunning;
            }
            // The search starts at the last match, so a replay that stepped back would find
            // nothing there. Starting at the match itself, not behind it, lets an unchanged area
            // match again without being added twice.
            const std::size_t from = seen.empty() ? 0 : seen.back();
            for (std::size_t i = from; i < flight.size(); ++i) {
                if (flight[i].record == *bytes) {
                    if (seen.empty() || seen.back() != i)
                        seen.push_back(i);
                    break;
                }
            }
            // Bytes that match no record, such as an area caught in the middle of a write, are
            // passed over and read again.
            return false;
        },
        60s, 1ms);
    EXPECT_EQ(replay.finished(), 0) << replay.process().readAllStandardError().toStdString();
    ASSERT_TRUE(removed);
    ASSERT_FALSE(seen.empty());
    std::set<MemoryModel> models;
    for (const std::size_t i : seen)
        models.insert(flight[i].model);
    // Not every record needs to be seen, as polling may miss some, but at least one of each model
    // must be.
    EXPECT_EQ(models.size(), 3u) << "records of each model replayed into an area of its size";
}

// The folder is asked for below a regular file, where no directory can be made, whatever rights
// the test runs with.
TEST(RecordProcess, ARecordFolderThatCannotBeMadeIsSaidAndTheServerServesOn) {
    QTemporaryDir runtime;
    QFile blocker(runtime.filePath(QStringLiteral("a-file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    test::ServerProcess server(runtime, test::uniqueAreaName(),
                               {QStringLiteral("--headless"), QStringLiteral("--no-config"),
                                QStringLiteral("--record"),
                                blocker.fileName() + QStringLiteral("/flights")});
    EXPECT_TRUE(server.waitForOutput(QStringLiteral("Cannot record flights into")));
    // No feed runs on this area, so Inactive is the status to expect. It shows that the server
    // went on past the recording error.
    EXPECT_TRUE(server.waitForOutput(QStringLiteral("status: Falcon Inactive")));
    EXPECT_EQ(server.process().state(), QProcess::Running);
}

// zavrix-record on a damaged file: the damage is said, what can be read is exported, exit 1.
TEST(RecordProcess, ExportOfADamagedRecordingGivesWhatCanBeReadAndExitsOne) {
    QTemporaryDir folder;
    QByteArray file = recording::encodeFileHeader({});
    recording::ChunkEncoder encoder;
    std::vector<qsizetype> chunkStarts;
    for (int i = 0; i < 100; ++i) {
        recording::Sample sample;
        sample.timeUs = i * 100'000;
        sample.tick = static_cast<std::uint64_t>(i + 1);
        sample.record = QByteArray(static_cast<qsizetype>(kOpenFalconSize), static_cast<char>(i));
        if (encoder.due(sample.timeUs)) {
            // The start of a chunk is the file's size just before the chunk is appended. The list
            // is later used to aim the damage at one chunk.
            chunkStarts.push_back(file.size());
            file += encoder.takeChunk();
        }
        encoder.add(sample);
    }
    chunkStarts.push_back(file.size());
    file += encoder.takeChunk();
    ASSERT_GE(chunkStarts.size(), 5u);
    // XOR with a value other than zero always changes the byte, so the third chunk no longer fits
    // its check value. The chunks before and after it stay whole.
    file[chunkStarts[2] + 40] = static_cast<char>(file[chunkStarts[2] + 40] ^ 0x55);
    const QString path = folder.filePath(QStringLiteral("damaged.zrec"));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();

    Program exporter(kRecordTool, {QStringLiteral("export"), path, QStringLiteral("--csv"),
                                   QStringLiteral("--fields"), QStringLiteral("KIAS")});
    EXPECT_EQ(exporter.finished(), 1);
    const QList<QByteArray> lines =
        exporter.process().readAllStandardOutput().trimmed().split('\n');
    EXPECT_EQ(lines.front(), "time,tick,model,state,KIAS");
    // One header line and 100 - 10 = 90 samples make 91 lines. trimmed() has removed the last
    // newline, which would otherwise add an empty line to the count.
    EXPECT_EQ(lines.size(), 1 + 100 - 10); // the damaged chunk's ten ticks are lost
    EXPECT_TRUE(exporter.process().readAllStandardError().contains("check value"));

    // The same damaged file, but no output format: the usage error must win with 2, not the 1 that
    // stands for damage.
    Program usage(kRecordTool, {QStringLiteral("export"), path});
    EXPECT_EQ(usage.finished(), 2);
    Program info(kRecordTool, {QStringLiteral("info"), path});
    // info reads the whole file too, so it ends with 1 although it prints its full report.
    EXPECT_EQ(info.finished(), 1);
    EXPECT_TRUE(info.process().readAllStandardOutput().contains("damage: 1"));
}

} // namespace
} // namespace zavrix

// How close to its recorded time zavrix-feed --replay writes each record: a recording of the
// demo flight at 50 Hz whose every record carries its index, replayed at --speed 1 into a
// private area that this program watches without pause. The error of a record is when it
// appeared, less when it should have, both counted from the first record.
//
//   bench_record_replay ZAVRIX-FEED [--seconds N]
#include "demoflight.h"
#include "flightdata/recordfields.h"
#include "formats/recording.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace zavrix;
using Clock = std::chrono::steady_clock;

// Builds a recording in which each record's VersionNum is its index plus one, starts the feed
// program on it, and polls the shared memory area for that number, noting when each new value
// shows up. Arrival times and recorded times are both taken relative to the first record, so the
// feed's startup delay cancels out. The absolute differences are then sorted to give percentiles,
// and records the polling never caught are counted apart.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: bench_record_replay ZAVRIX-FEED [--seconds N]\n");
        return 2;
    }
    const int seconds = args.size() >= 4 ? args[3].toInt() : 20;
    const int count = seconds * 50;
    // Byte offset of VersionNum within the encoded record, so the polling loop can read that one
    // field without decoding the rest.
    const std::size_t marker = *fieldOffset(RecordLayout::OpenFalcon, "VersionNum");

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("timing.zrec"));
    QByteArray bytes = recording::encodeFileHeader({});
    recording::ChunkEncoder encoder;
    std::vector<std::int64_t> dueUs;
    recording::Sample sample;
    sample.record.resize(static_cast<qsizetype>(kOpenFalconSize));
    for (int i = 0; i < count; ++i) {
        sample.tick = static_cast<std::uint64_t>(i + 1);
        // A real recording's ticks are not evenly spaced: up to 0.5 ms of jitter.
        sample.timeUs = i * 20'000 + (i * 7919) % 500;
        FlightRecord record = demoFlightRecord(sample.timeUs / 1e6);
        // Starting at 1 leaves 0 free to mean that no record has been seen yet.
        record.VersionNum = i + 1;
        encodeRecord(RecordLayout::OpenFalcon, record,
                     std::as_writable_bytes(std::span(sample.record.data(), kOpenFalconSize)));
        if (encoder.due(sample.timeUs))
            bytes += encoder.takeChunk();
        encoder.add(sample);
        dueUs.push_back(sample.timeUs);
    }
    bytes += encoder.takeChunk();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return 1;
    file.close();

    // The random part gives each run its own area, so the loop below cannot pick up one left by
    // another run.
    const std::string area =
        "/zavrix-replay-bench-" + QUuid::createUuid().toString(QUuid::Id128).left(8).toStdString();
    QProcess feed;
    feed.start(args[1], {QStringLiteral("--replay"), path, QStringLiteral("--shm-name"),
                         QString::fromStdString(area)});
    feed.waitForStarted();

    // -1 marks a record that was never seen.
    std::vector<double> arrivalUs(static_cast<std::size_t>(count), -1);
    void* base = nullptr;
    // The 30 seconds beyond the replay's length cover startup and end the loop if the last record
    // never shows up.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds + 30);
    std::int32_t last = 0;
    while (last < count && Clock::now() < deadline) {
        if (!base) {
            // Opening fails until the feed has created the area, so the loop simply tries again.
            const int fd = ::shm_open(area.c_str(), O_RDONLY, 0);
            if (fd < 0)
                continue;
            // A mapping stays valid after its descriptor is closed, so the descriptor is not kept.
            void* mapped = ::mmap(nullptr, kOpenFalconSize, PROT_READ, MAP_SHARED, fd, 0);
            ::close(fd);
            if (mapped == MAP_FAILED)
                continue;
            base = mapped;
        }
        std::int32_t index;
        std::memcpy(&index, static_cast<const char*>(base) + marker, 4);
        // The range check keeps the write below inside arrivalUs; the comparison with last records
        // only the first sighting of each value.
        if (index != last && index > 0 && index <= count) {
            // Index 3 fills slot 2, the same slot its due time has in dueUs.
            arrivalUs[static_cast<std::size_t>(index - 1)] =
                std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
            last = index;
        }
    }
    feed.waitForFinished(10000);

    std::vector<double> errors;
    const double first = arrivalUs[0];
    std::size_t missed = 0;
    // Record 0 is the reference for both clocks and its error would always be 0, so it is left
    // out.
    for (int i = 1; i < count; ++i) {
        if (arrivalUs[static_cast<std::size_t>(i)] < 0) {
            ++missed;
            continue;
        }
        // A record due at 20,419 us and seen 20,500 us after the first has an error of 81 us;
        // early and late count alike.
        errors.push_back(
            std::abs((arrivalUs[static_cast<std::size_t>(i)] - first) -
                     static_cast<double>(dueUs[static_cast<std::size_t>(i)] - dueUs[0])));
    }
    // Without an arrival for the first record there is no reference, and the errors computed above
    // mean nothing.
    if (errors.empty() || first < 0) {
        std::fprintf(stderr, "no records seen\n");
        return 1;
    }
    std::sort(errors.begin(), errors.end());
    const auto at = [&](double q) {
        // The position is rounded down: with 999 errors, 0.99 * 998 = 988.02 picks element 988.
        return errors[static_cast<std::size_t>(q * (errors.size() - 1))];
    };
    std::printf("zavrix-feed --replay at --speed 1, %d records at 50 Hz: timing error per record "
                "median %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us; %zu not seen\n",
                count, at(0.5), at(0.9), at(0.99), errors.back(), missed);
    return 0;
}

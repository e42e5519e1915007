// An hour of the demo flight at 50 Hz as a recording: its size, and how long zavrix-record
// takes to read it (info), export it (CSV and JSON lines, every field or three) and plot it.
//
//   bench_record_hour ZAVRIX_RECORD_PROGRAM [--minutes N]
#include "demoflight.h"
#include "flightdata/recordfields.h"
#include "formats/recording.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <span>

using namespace zavrix;

// Writes a synthetic recording into a temporary folder, timing the encoding and the file writes
// together, then runs the given program on it once per subcommand and option set. Each run is a
// separate process, timed from launch to exit, so its startup cost is part of the figure. The
// recording must be complete and closed before the first run, since all of them read the same
// file.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: bench_record_hour ZAVRIX-RECORD [--minutes N]\n");
        return 2;
    }
    const QString tool = args[1];
    const int minutes =
        args.size() >= 4 && args[2] == QLatin1String("--minutes") ? args[3].toInt() : 60;
    // Minutes times 60 seconds times 50 ticks: the default 60 gives 180,000 samples.
    const std::int64_t ticks = static_cast<std::int64_t>(minutes) * 60 * 50;

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("hour.zrec"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    QElapsedTimer timer;
    timer.start();
    file.write(recording::encodeFileHeader({}));
    recording::ChunkEncoder encoder;
    recording::Sample sample;
    sample.record.resize(static_cast<qsizetype>(kOpenFalconSize));
    for (std::int64_t i = 0; i < ticks; ++i) {
        sample.tick = static_cast<std::uint64_t>(i + 1);
        // Ticks count from 1 but time starts at 0: i = 50 gives tick 51 at 1,000,000 us, which is
        // second 1.0 of the demo.
        sample.timeUs = i * 20'000;
        encodeRecord(RecordLayout::OpenFalcon,
                     demoFlightRecord(static_cast<double>(sample.timeUs) / 1e6),
                     std::as_writable_bytes(std::span(sample.record.data(), kOpenFalconSize)));
        // The encoder is asked with the new sample's time before that sample is added, so a
        // finished chunk holds only earlier samples and this one opens the next.
        if (encoder.due(sample.timeUs))
            file.write(encoder.takeChunk());
        encoder.add(sample);
    }
    // The samples added since the last due chunk are still in the encoder; without this the
    // recording would lose its end.
    file.write(encoder.takeChunk());
    // Closing flushes QFile's buffer, so the size read below and the child processes see the whole
    // file.
    file.close();
    const double encodeSeconds = timer.elapsed() / 1000.0;
    const double megabytes = static_cast<double>(QFile(path).size()) / (1024.0 * 1024.0);
    std::printf("%d min of the demo at 50 Hz (%lld ticks): %.1f MiB, %.1f MiB (%.1f MB) per "
                "hour; encoded in %.2f s\n",
                minutes, static_cast<long long>(ticks), megabytes, megabytes * 60 / minutes,
                megabytes * 60 / minutes * 1.048576, encodeSeconds);

    const auto run = [&](const char* what, const QStringList& arguments) {
        QProcess process;
        // Discarding the output keeps this process from having to drain and buffer a whole export.
        process.setStandardOutputFile(QProcess::nullDevice());
        timer.restart();
        process.start(tool, arguments);
        // -1 waits without a time limit, as a full export may outlast the default 30 seconds.
        process.waitForFinished(-1);
        std::printf("%-40s %7.2f s (exit %d)\n", what, timer.elapsed() / 1000.0,
                    process.exitCode());
    };
    run("info", {QStringLiteral("info"), path});
    run("export --csv (every field)", {QStringLiteral("export"), path, QStringLiteral("--csv")});
    run("export --jsonl (every field)",
        {QStringLiteral("export"), path, QStringLiteral("--jsonl")});
    run("export --csv --fields KIAS,Pitch,Roll",
        {QStringLiteral("export"), path, QStringLiteral("--csv"), QStringLiteral("--fields"),
         QStringLiteral("KIAS,Pitch,Roll")});
    run("export --csv --fields KIAS,Pitch,Roll --rate 1",
        {QStringLiteral("export"), path, QStringLiteral("--csv"), QStringLiteral("--fields"),
         QStringLiteral("KIAS,Pitch,Roll"), QStringLiteral("--rate"), QStringLiteral("1")});
    run("export --plot KIAS,Pitch,Roll",
        {QStringLiteral("export"), path, QStringLiteral("--plot"),
         QStringLiteral("KIAS,Pitch,Roll"), QStringLiteral("--output"),
         folder.filePath(QStringLiteral("plot.png"))});
    return 0;
}

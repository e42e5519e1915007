// zavrix-record: records the simulator's area into a recording without the server, and
// looks into recordings: what they hold, a part of one, its values as CSV or JSON lines, a
// plot.
#include "fieldplot.h"
#include "flightdata/posixsharedmemory.h"
#include "flightdata/recordchanges.h"
#include "flightdata/sharedmemorylink.h"
#include "formats/recordingfilesource.h"
#include "formats/recordingreader.h"
#include "recorder/flightrecorder.h"
#include "recordexport.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include <sys/signalfd.h>
#include <unistd.h>

using namespace zavrix;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1; // damage found, or a file could not be read or written
constexpr int kExitUsage = 2;

void say(const QString& line) {
    std::fprintf(stderr, "zavrix-record: %s\n", line.toLocal8Bit().constData());
}

// Thrown by the option checks and caught in main(), which prints it and exits with 2. The commands
// throw it before they create an output file, so a bad command line leaves nothing behind.
struct UsageError {
    QString what;
};

// Limits and defaults in this text are written out again as plain numbers in recordArea() and
// exportRecording(), so a change has to be made in both places.
const char* const kUsage = R"(Usage: zavrix-record COMMAND FILE [options]

Records the simulator's flight-data area into a recording, and looks into recordings made by
zavrix-server --record or by this program (docs/recording.md).

Commands:
  record FILE       record the area into FILE (a new file) until Ctrl+C or SIGTERM; every
                    change of the record, the model and the simulator's state, with its time
  info FILE         start, parts, models, duration, ticks, actions, chunks, size and damage
                    found
  cut FILE          the ticks from --from to --to seconds into a new file (--output)
  export FILE       the values as CSV (--csv) or JSON lines (--jsonl), or a plot (--plot)

Options:
  --shm-name NAME   record: the area's name (default /FalconSharedMemoryArea)
  --model OF|BMS2|AF  record: the memory model to read (default OF)
  --interval MS     record: read the area every MS milliseconds, 1 to 500 (default 20)
  --from SECONDS    cut, export: from this far into the flight (default the start)
  --to SECONDS      cut, export: up to this far into the flight (default the end)
  --output FILE     cut, plot: the file to write; export: instead of standard output
  --csv             export: comma-separated, a header line, then one row per tick
  --jsonl           export: one JSON object per line and tick, and one per recorded action
                    ({"time":...,"action":...,"source":...,"kind":"press",...}); CSV rows
                    are ticks only, so --csv leaves the actions out
  --fields A,B,...  export: these fields only (KIAS, Bearing for every slot, Bearing[3]);
                    default every field of the recorded layout
  --rate HZ         export: one row every 1/HZ seconds (0.001 to 1000) with the values as
                    they were then, instead of one per recorded tick
  --plot A,B,...    export: draw these fields over time, each in its own lane, into the
                    --output FILE.png or FILE.svg (SVG 1.1, the same picture as text)
  -h, --help        show this help
  --version         show the version

Numbers are exact: a single is the shortest text that reads back to the same 32 bits
(NaN(0x7fc00001), -0, Infinity), a long is decimal. Times are seconds since the flight
began. Progress is shown on standard error when it is a terminal.

Exit status: 0 done; 1 damage found in the recording (what could be read is still used), or a
file could not be read or written; 2 a bad command line.
)";

// Progress of a long export or plot, on standard error when it is a terminal.
class Progress {
public:
    explicit Progress(const char* what)
        : m_what(what)
        , m_shown(::isatty(STDERR_FILENO) == 1) {}
    // Wipes the progress text: \r goes back to the start of the line and ESC[K erases the rest of
    // it. Nothing is sent when no percentage was shown.
    ~Progress() {
        if (m_shown && m_percent >= 0)
            std::fputs("\r\033[K", stderr);
    }
    // Redraws when the whole percent changes, so calling it for each sample stays cheap: 0.421 and
    // 0.428 both show 42%. m_percent starts at -1 so that 0% is shown too.
    void at(double fraction) {
        const int percent = static_cast<int>(fraction * 100);
        if (!m_shown || percent == m_percent)
            return;
        m_percent = percent;
        std::fprintf(stderr, "\r%s: %d%%", m_what, percent);
        std::fflush(stderr);
    }

private:
    const char* m_what;
    bool m_shown;
    int m_percent = -1;
};

// Returns otherwise unchecked when the option is absent; the callers give 1e13 as "no end", which
// microseconds() turns into the largest time.
double secondsOption(const QCommandLineParser& parser, const QString& name, double otherwise) {
    if (!parser.isSet(name))
        return otherwise;
    bool ok = false;
    const double value = parser.value(name).toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0)
        throw UsageError{QStringLiteral("--%1 takes seconds (0 or more), not \"%2\"")
                             .arg(name, parser.value(name))};
    return value;
}

// The largest 64-bit value is about 9.22e18 microseconds, or 9.22e12 seconds. From 9e12 seconds on
// the result is capped, because llround() has no defined result outside its range; 1.5 becomes
// 1500000.
std::int64_t microseconds(double seconds) {
    return seconds >= 9e12 ? INT64_MAX : static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

bool openRecording(recording::FileSource& file, const QString& path) {
    if (file.open(path.toStdString()))
        return true;
    say(QStringLiteral("%1: cannot be read: %2").arg(path, QString::fromStdString(file.error())));
    return false;
}

// Says every damage once; true when there was any.
bool sayDamage(const QString& path, const recording::SampleReader& reader) {
    const auto damage = reader.damage();
    for (const recording::Damage& d : damage)
        say(path + QStringLiteral(": ") + QString::fromStdString(d.what));
    return !damage.empty();
}

// Headless reports of the shared-memory link, on standard error.
class StderrReporter final : public ErrorReporter {
protected:
    void present(const ErrorReport& report) override {
        say(report.title + QStringLiteral(": ") +
            QString(report.text).replace(QLatin1Char('\r'), QLatin1Char(' ')));
    }
};

// Builds a chain driven by a timer: the link reads the area into the state, the detector sorts
// ticks into changed and still ones, and the recorder is told of both. It runs in the Qt event
// loop until a stop signal or a shutdown from the link, then takes the chain down in order.
// Returns a failure if the recorder reported one or the link shut down, even when a stop signal
// ended the run.
int recordArea(const QString& path, const QCommandLineParser& parser) {
    MemoryModel model = MemoryModel::OF;
    if (parser.isSet(QStringLiteral("model"))) {
        const auto chosen = modelFromCode(parser.value(QStringLiteral("model")).toStdString());
        if (!chosen)
            throw UsageError{QStringLiteral("--model takes OF, BMS2 or AF, not \"%1\"")
                                 .arg(parser.value(QStringLiteral("model")))};
        model = *chosen;
    }
    int intervalMs = 20;
    if (parser.isSet(QStringLiteral("interval"))) {
        bool ok = false;
        intervalMs = parser.value(QStringLiteral("interval")).toInt(&ok);
        if (!ok || intervalMs < 1 || intervalMs > 500)
            throw UsageError{
                QStringLiteral("--interval takes whole milliseconds from 1 to 500, not \"%1\"")
                    .arg(parser.value(QStringLiteral("interval")))};
    }
    const QString areaName = parser.isSet(QStringLiteral("shm-name"))
                                 ? parser.value(QStringLiteral("shm-name"))
                                 : QString::fromLatin1(kDefaultAreaName);
    if (QFile::exists(path)) {
        say(QStringLiteral("%1 exists; a recording is never written over").arg(path));
        return kExitFailure;
    }

    // Stop signals are taken from a descriptor on the event loop, so the file is always
    // written out.
    sigset_t stopSignals;
    // Blocking has to come first: a blocked signal stays pending for the descriptor, while an
    // unblocked one would end the process by its default action, with the recording cut off.
    sigemptyset(&stopSignals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopSignals, signal);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopFd < 0) {
        say(QStringLiteral("cannot watch for stop signals"));
        return kExitFailure;
    }
    QSocketNotifier stopNotifier(stopFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &stopNotifier,
                     [] { QCoreApplication::quit(); });

    FlightDataState state;
    state.setMemoryModel(model);
    PosixSharedMemory area(areaName.toStdString());
    StderrReporter reporter;
    SharedMemoryLink link(state, area, reporter);
    RecordChangeDetector changes(state);
    QObject::connect(&link, &SharedMemoryLink::tickEnded, &changes, &RecordChangeDetector::update);
    bool failed = false;
    // Lines sent through the last callback also mark the run as failed; those sent through plain
    // say do not.
    FlightRecorder recorder(state, {{}, path, 0}, say, [&failed](const QString& line) {
        say(line);
        failed = true;
    });
    QObject::connect(&changes, &RecordChangeDetector::changed, &changes,
                     [&recorder](const RecordChanges& changed, const FlightDataState&) {
                         recorder.changed(changed.tick, changed.freshness);
                     });
    QObject::connect(&changes, &RecordChangeDetector::stillTick, &changes,
                     [&recorder](std::uint64_t) { recorder.still(); });
    QTimer timer;
    // Qt's default coarse timer may be off by 5% of the interval; the precise type aims at the
    // millisecond.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
        if (link.RefreshTick(0) == SharedMemoryLink::TickOutcome::Shutdown) {
            failed = true;
            QCoreApplication::quit();
        }
    });
    timer.start(intervalMs);
    say(QStringLiteral("recording %1 (%2) every %3 ms into %4; Ctrl+C stops")
            .arg(QString::fromStdString(area.name()), QString::fromLatin1(modelCode(model)))
            .arg(intervalMs)
            .arg(path));
    QCoreApplication::exec();
    // The timer stops first so that no further tick reaches a stopped recorder, and the link is
    // let go after it. failed is read at the very end, so a failure reported while stopping still
    // counts.
    timer.stop();
    recorder.stop();
    link.release();
    ::close(stopFd);
    return failed ? kExitFailure : kExitOk;
}

// Reads the recording once from start to end, counting as it goes, and prints the sums afterwards.
// Damage found on the way is listed at the end and decides the exit status.
int info(const QString& path) {
    recording::FileSource file;
    if (!openRecording(file, path))
        return kExitFailure;
    recording::SampleReader reader(file);
    std::set<std::string_view> models;
    std::uint64_t ticks = 0, firstTick = 0, lastTick = 0;
    std::int64_t firstUs = 0, lastUs = 0;
    std::map<Freshness, std::uint64_t> states;
    std::uint64_t actions = 0, refused = 0;
    // Takes the actions gathered by the reader up to the latest next(). It runs after each sample
    // and once more after the loop, or actions behind the last sample would be missed.
    const auto countActions = [&] {
        for (const recording::Action& action : reader.actions()) {
            ++actions;
            refused += action.accepted ? 0 : 1;
        }
    };
    while (const recording::Sample* sample = reader.next()) {
        countActions();
        if (ticks == 0) {
            firstTick = sample->tick;
            firstUs = sample->timeUs;
        }
        ++ticks;
        lastTick = sample->tick;
        lastUs = sample->timeUs;
        // The set keeps views, not copies, so the text behind modelCode() must outlive it. A model
        // that comes back later is listed once, and the list is in the order of the codes, not of
        // the flight.
        models.insert(modelCode(sample->model));
        ++states[sample->state];
    }
    countActions();
    std::printf("file: %s\n", path.toLocal8Bit().constData());
    if (const auto& header = reader.header()) {
        const QDateTime start = QDateTime::fromMSecsSinceEpoch(header->startUnixUs / 1000);
        std::printf("started: %s (part %u)\n",
                    start.toString(Qt::ISODate).toLocal8Bit().constData(), header->part);
        QStringList modelList;
        for (const auto code : models)
            modelList << QString::fromLatin1(code.data(), static_cast<qsizetype>(code.size()));
        std::printf("models: %s\n",
                    modelList.isEmpty()
                        ? "none"
                        : modelList.join(QStringLiteral(", ")).toLatin1().constData());
        // Duration runs from the first recorded sample to the last, not from 0: samples from 2 s
        // to 12.5 s give 10.5 s, and a single sample gives 0.
        std::printf("from: %s s\nto: %s s\nduration: %s s\n", secondsText(firstUs).constData(),
                    secondsText(lastUs).constData(), secondsText(lastUs - firstUs).constData());
        std::printf(
            "ticks recorded: %llu (tick %llu to %llu)\n", static_cast<unsigned long long>(ticks),
            static_cast<unsigned long long>(firstTick), static_cast<unsigned long long>(lastTick));
        for (const auto& [state, count] : states)
            std::printf("  %s: %llu\n", freshnessWord(state).data(),
                        static_cast<unsigned long long>(count));
        std::printf("actions: %llu (%llu refused)\n", static_cast<unsigned long long>(actions),
                    static_cast<unsigned long long>(refused));
    }
    std::printf("chunks: %zu\nsize: %llu bytes\n", reader.chunks(),
                static_cast<unsigned long long>(file.size()));
    const auto damage = reader.damage();
    std::printf("damage: %s\n", damage.empty() ? "none" : std::to_string(damage.size()).c_str());
    for (const recording::Damage& d : damage)
        std::printf("  %s\n", d.what.c_str());
    return damage.empty() ? kExitOk : kExitFailure;
}

// Copies the samples and actions from --from to --to, both ends included, into a recording of its
// own. Times keep counting from the start of the original flight, so a cut from 60 s begins at 60
// and not at 0. The last sample before --from is held back and written as the opening record, so
// that the cut starts with a known state even when its first tick comes later.
int cut(const QString& path, const QCommandLineParser& parser) {
    const std::int64_t fromUs = microseconds(secondsOption(parser, QStringLiteral("from"), 0));
    const std::int64_t toUs = microseconds(secondsOption(parser, QStringLiteral("to"), 1e13));
    if (!parser.isSet(QStringLiteral("output")))
        throw UsageError{QStringLiteral("cut needs --output FILE")};
    if (toUs < fromUs)
        throw UsageError{QStringLiteral("--to must not be before --from")};
    const QString output = parser.value(QStringLiteral("output"));
    recording::FileSource file;
    if (!openRecording(file, path))
        return kExitFailure;
    recording::SampleReader reader(file);
    if (!reader.header()) {
        sayDamage(path, reader);
        return kExitFailure;
    }
    RecordingFile out;
    // The new file is part 1 even when cut from a later part, and keeps the original start time,
    // which the sample times refer to.
    if (!out.create(output, recording::encodeFileHeader(
                                {recording::kVersion, 1, reader.header()->startUnixUs}))) {
        say(QStringLiteral("cannot create %1: %2").arg(output, out.errorString()));
        return kExitFailure;
    }
    recording::ChunkEncoder encoder;
    std::optional<recording::Sample> before; // the record as it was at --from
    std::uint64_t written = 0;
    const auto add = [&](const recording::Sample& sample) {
        // Asked before the sample is added, so the sample that makes a chunk due becomes the first
        // of the next one.
        if (encoder.due(sample.timeUs))
            out.append(encoder.takeChunk());
        encoder.add(sample);
        ++written;
    };
    // The record at --from, stamped --from, unless a tick at that time follows.
    const auto addBefore = [&](const recording::Sample* next) {
        if (!before)
            return;
        // With --from 10 and ticks at 9.98 and 10.02, the tick of 9.98 is written at 10.00,
        // followed by 10.02. It is left out if the next sample has the same tick number, and
        // cleared in either case so it cannot go in twice.
        before->timeUs = fromUs;
        if (!next || before->tick != next->tick)
            add(*before);
        before.reset();
    };
    // The actions read up to the next sample, those from --from to --to.
    const auto addActions = [&] {
        for (const recording::Action& action : reader.actions()) {
            if (action.timeUs < fromUs || action.timeUs > toUs)
                continue;
            // An action may come before the first tick of the range; the opening record goes in
            // first so that the action follows a known state. No next sample is passed, so the
            // record is written without comparison.
            addBefore(nullptr);
            if (encoder.due(action.timeUs))
                out.append(encoder.takeChunk());
            encoder.addAction(action);
        }
    };
    const recording::Sample* sample = nullptr;
    while ((sample = reader.next())) {
        if (sample->timeUs < fromUs) {
            before = *sample;
            continue;
        }
        // Actions go in before the sample that was read after them. This stands above the check
        // against --to because actions between the last tick of the range and the first one past
        // it may still belong to the cut.
        addActions();
        if (sample->timeUs > toUs)
            break;
        addBefore(sample);
        add(*sample);
    }
    // Leaving by break keeps sample set, and the actions were taken already. At the end of the
    // recording sample is null and the actions after the last tick are still waiting.
    if (!sample)
        addActions();
    // No tick fell within the range: with ticks at 1 s and 9 s, --from 4 --to 6 still gives a file
    // holding the record of 1 s, stamped 4 s.
    if (written == 0)
        addBefore(nullptr);
    out.append(encoder.takeChunk());
    out.close();
    const bool damaged = sayDamage(path, reader);
    // The error text is checked once, after close(), so a failure of the last writes is seen too.
    if (!out.errorString().isEmpty()) {
        say(QStringLiteral("cannot write %1: %2").arg(output, out.errorString()));
        return kExitFailure;
    }
    say(QStringLiteral("wrote %1 ticks to %2").arg(written).arg(output));
    return damaged ? kExitFailure : kExitOk;
}

// Gives a field's value for the plot, chosen at compile time by the kind of member the column
// points to. Singles and longs fit a double exactly. A text has no number and gives NaN; the
// remaining kinds are arrays, for which column.slot must be 0 or more, as exportRecording() makes
// sure before it draws.
double numberOf(const FlightRecord& record, const ExportColumn& column) {
    return std::visit(
        [&](auto member) -> double {
            using Member = decltype(member);
            if constexpr (std::is_same_v<Member, float FlightRecord::*> ||
                          std::is_same_v<Member, std::int32_t FlightRecord::*>)
                return static_cast<double>(record.*member);
            else if constexpr (std::is_same_v<Member, RecordText FlightRecord::*>)
                return std::nan("");
            else
                return static_cast<double>((record.*member)[static_cast<std::size_t>(column.slot)]);
        },
        column.field->member);
}

// Checks the options, reads the first sample to learn the layout, then sends samples through
// put(), which either adds points to the plot or appends rows to pending. With --rate rows are
// made at fixed times from the sample in force, otherwise one per tick. Rows and actions are
// written out along the way, while a plot is written after the last sample.
int exportRecording(const QString& path, const QCommandLineParser& parser) {
    const bool csv = parser.isSet(QStringLiteral("csv"));
    const bool jsonl = parser.isSet(QStringLiteral("jsonl"));
    const bool plot = parser.isSet(QStringLiteral("plot"));
    if (int(csv) + int(jsonl) + int(plot) != 1)
        throw UsageError{QStringLiteral("export takes one of --csv, --jsonl and --plot FIELDS")};
    const QString plotTarget = parser.value(QStringLiteral("output"));
    const bool svg = plotTarget.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive);
    if (plot && !svg && !plotTarget.endsWith(QLatin1String(".png"), Qt::CaseInsensitive))
        throw UsageError{QStringLiteral("--plot needs --output FILE.png or FILE.svg")};
    std::optional<std::int64_t> stepUs;
    if (parser.isSet(QStringLiteral("rate"))) {
        bool ok = false;
        const double hz = parser.value(QStringLiteral("rate")).toDouble(&ok);
        // Written as a negated range so that nan is refused as well.
        if (!ok || !(hz >= 0.001 && hz <= 1000))
            throw UsageError{QStringLiteral("--rate takes a rate from 0.001 to 1000 Hz, not \"%1\"")
                                 .arg(parser.value(QStringLiteral("rate")))};
        // 50 Hz gives 20000 microseconds. The resampling loops advance by this step, so it must
        // not be 0.
        stepUs = std::max<std::int64_t>(1, std::llround(1e6 / hz));
    }
    const std::int64_t fromUs = microseconds(secondsOption(parser, QStringLiteral("from"), 0));
    const std::int64_t toUs = microseconds(secondsOption(parser, QStringLiteral("to"), 1e13));
    const QStringList names = parser.value(plot ? QStringLiteral("plot") : QStringLiteral("fields"))
                                  .split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (plot && names.isEmpty())
        throw UsageError{QStringLiteral("--plot needs the fields to draw: --plot KIAS,RPM")};

    recording::FileSource file;
    if (!openRecording(file, path))
        return kExitFailure;
    recording::SampleReader reader(file);
    // The first sample is read ahead of the loop because its model decides which field names are
    // valid; a recording without samples is checked against the OpenFalcon layout.
    const recording::Sample* sample = reader.next();
    const RecordLayout layout = sample ? layoutOf(sample->model) : RecordLayout::OpenFalcon;
    const Parsed<std::vector<ExportColumn>> columns = exportColumns(names, layout);
    if (!columns)
        throw UsageError{(plot ? QStringLiteral("--plot ") : QStringLiteral("--fields ")) +
                         columns.reason()};
    if (plot) {
        // put() numbers lanes by column while the lanes are named from names, so each name must
        // stand for a single number.
        for (const ExportColumn& column : *columns) {
            if (column.field->type == FieldType::Text ||
                (isArray(column.field->type) && column.slot < 0))
                throw UsageError{QStringLiteral("--plot draws numbers: %1 is %2")
                                     .arg(QString::fromLatin1(column.name),
                                          column.field->type == FieldType::Text
                                              ? QStringLiteral("a text")
                                              : QStringLiteral("an array; name a slot, e.g. %1[0]")
                                                    .arg(QString::fromLatin1(column.name)))};
        }
    }

    QFile output;
    if (!plot) {
        const bool toFile = parser.isSet(QStringLiteral("output"));
        const bool opened = toFile ? (output.setFileName(parser.value(QStringLiteral("output"))),
                                      output.open(QIODevice::WriteOnly | QIODevice::Truncate))
                                   : output.open(stdout, QIODevice::WriteOnly);
        if (!opened) {
            say(QStringLiteral("cannot write %1: %2").arg(output.fileName(), output.errorString()));
            return kExitFailure;
        }
    }
    const RowFormat format(csv ? RowFormat::Kind::Csv : RowFormat::Kind::Jsonl, *columns);
    FieldPlot drawing(plot ? names : QStringList());
    QByteArray pending = format.head();
    const auto put = [&](const recording::Sample& s, std::int64_t timeUs) {
        if (plot) {
            FlightRecord record;
            decodeRecord(layoutOf(s.model),
                         std::as_bytes(std::span(s.record.constData(),
                                                 static_cast<std::size_t>(s.record.size()))),
                         record);
            for (std::size_t i = 0; i < columns->size(); ++i) {
                const ExportColumn& column = (*columns)[i];
                // Later samples may come from another model. A field that its layout lacks becomes
                // NaN, which shows as a gap.
                drawing.add(i, timeUs,
                            hasField(layoutOf(s.model), *column.field) ? numberOf(record, column)
                                                                       : std::nan(""));
            }
            return;
        }
        pending += format.row(s, timeUs);
        if (pending.size() > 1 << 16) {
            output.write(pending);
            pending.clear();
        }
    };

    // JSON lines hold the recorded actions too, each a line of its own at its time, among the
    // ticks' lines (CSV rows are ticks only).
    std::deque<recording::Action> actions;
    const auto takeActions = [&] {
        if (!jsonl)
            return;
        for (const recording::Action& action : reader.actions()) {
            // Queued, not written at once, because with --rate the rows due before an action may
            // not be out yet.
            if (action.timeUs >= fromUs && action.timeUs <= toUs)
                actions.push_back(action);
        }
    };
    const auto putActions = [&](std::int64_t untilUs) {
        // An action at exactly the time of a row comes before that row.
        for (; !actions.empty() && actions.front().timeUs <= untilUs; actions.pop_front())
            pending += actionJsonLine(actions.front());
    };
    const auto putRow = [&](const recording::Sample& s, std::int64_t timeUs) {
        putActions(timeUs);
        put(s, timeUs);
    };

    Progress progress(plot ? "plot" : "export");
    std::optional<recording::Sample> held; // the sample in force, for resampling
    std::optional<std::int64_t> nextUs;
    // The first sample was read before the loop, so its actions are fetched here; the later ones
    // are fetched in the loop's step.
    takeActions();
    for (; sample; sample = reader.next(), takeActions()) {
        progress.at(reader.progress());
        if (sample->timeUs > toUs)
            break;
        if (!stepUs) {
            if (sample->timeUs >= fromUs)
                putRow(*sample, sample->timeUs);
            continue;
        }
        // Rows start at --from or at the first sample, whichever is later, as there is no value to
        // show before it.
        if (!nextUs)
            nextUs = std::max(fromUs, sample->timeUs);
        // Rows up to, but not at, the new sample's time show the held one. At 10 Hz with samples
        // at 0 and 0.25 s, the rows 0, 0.1 and 0.2 show the first sample and nextUs then stands at
        // 0.3.
        for (; held && *nextUs < sample->timeUs && *nextUs <= toUs; *nextUs += *stepUs)
            putRow(*held, *nextUs);
        held = *sample;
    }
    // The loop above stops short of each new sample's time, so a row that falls exactly on the
    // last one's time is written here. nextUs is set whenever held is.
    if (held) {
        const std::int64_t endUs = std::min(toUs, held->timeUs);
        for (; *nextUs <= endUs; *nextUs += *stepUs)
            putRow(*held, *nextUs);
    }
    putActions(toUs);
    const bool damaged = sayDamage(path, reader);
    if (plot) {
        if (svg) {
            QFile out(plotTarget);
            const QByteArray text = drawing.svg();
            // A short write counts as a failure, and flush() brings out errors that would
            // otherwise show up when the file closes.
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                out.write(text) != text.size() || !out.flush()) {
                say(QStringLiteral("cannot write %1: %2").arg(plotTarget, out.errorString()));
                return kExitFailure;
            }
        } else if (!drawing.render().save(plotTarget, "PNG")) {
            say(QStringLiteral("cannot write %1").arg(plotTarget));
            return kExitFailure;
        }
    } else {
        // Rows below the 65536-byte mark are still in pending. QFile buffers too, so the flush
        // comes before the error check.
        output.write(pending);
        if (!output.flush() || output.error() != QFileDevice::NoError) {
            say(QStringLiteral("cannot write %1: %2").arg(output.fileName(), output.errorString()));
            return kExitFailure;
        }
    }
    return damaged ? kExitFailure : kExitOk;
}

} // namespace

// Picks the kind of Qt application, parses the command line, refuses options that do not suit the
// command and hands over to it. The command's return value is the exit status; a UsageError thrown
// on the way becomes 2.
int main(int argc, char** argv) {
    // Plots draw text, which needs the GUI part of Qt; it runs off screen, no display needed.
    const bool plotting = [&] {
        // argv is searched by hand since the Qt parser is given its arguments by the application
        // object, which has to be chosen first. The prefix match catches both "--plot KIAS" and
        // "--plot=KIAS".
        for (int i = 1; i < argc; ++i) {
            if (std::string_view(argv[i]).starts_with("--plot"))
                return true;
        }
        return false;
    }();
    std::unique_ptr<QCoreApplication> application;
    if (plotting) {
        // The platform is chosen while QGuiApplication is constructed, so this must be set before.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("zavrix-record"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZAVRIX_VERSION));

    QCommandLineParser parser;
    const auto valued = [](const char* name, const char* value) {
        return QCommandLineOption(QString::fromLatin1(name), QString(), QString::fromLatin1(value));
    };
    parser.addOptions({QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}),
                       QCommandLineOption(QStringLiteral("version")), valued("shm-name", "NAME"),
                       valued("model", "MODEL"), valued("interval", "MS"),
                       valued("from", "SECONDS"), valued("to", "SECONDS"), valued("output", "FILE"),
                       QCommandLineOption(QStringLiteral("csv")),
                       QCommandLineOption(QStringLiteral("jsonl")), valued("fields", "LIST"),
                       valued("rate", "HZ"), valued("plot", "LIST")});
    try {
        // parse() returns errors, whereas process() would print them and exit on its own, with
        // another status.
        if (!parser.parse(QCoreApplication::arguments()))
            throw UsageError{parser.errorText()};
        if (parser.isSet(QStringLiteral("help"))) {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (parser.isSet(QStringLiteral("version"))) {
            std::puts("zavrix-record " ZAVRIX_VERSION);
            return kExitOk;
        }
        const QStringList positional = parser.positionalArguments();
        if (positional.size() != 2)
            throw UsageError{positional.isEmpty()
                                 ? QStringLiteral("needs a command: record, info, cut or export")
                                 : QStringLiteral("needs a command and one FILE")};
        const QString& command = positional[0];
        const QString& path = positional[1];
        // Options that do not belong to the command are mistakes, not ignored.
        const std::map<QString, QStringList> allowed{
            {QStringLiteral("record"),
             {QStringLiteral("shm-name"), QStringLiteral("model"), QStringLiteral("interval")}},
            {QStringLiteral("info"), {}},
            {QStringLiteral("cut"),
             {QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("output")}},
            {QStringLiteral("export"),
             {QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("output"),
              QStringLiteral("csv"), QStringLiteral("jsonl"), QStringLiteral("fields"),
              QStringLiteral("rate"), QStringLiteral("plot")}}};
        const auto known = allowed.find(command);
        if (known == allowed.end())
            throw UsageError{
                QStringLiteral("unknown command \"%1\": record, info, cut or export").arg(command)};
        // optionNames() lists the options given on the command line, so "info FILE --csv" is
        // refused here.
        for (const QString& name : parser.optionNames()) {
            if (!known->second.contains(name))
                throw UsageError{QStringLiteral("--%1 does not go with %2").arg(name, command)};
        }
        if (command == QLatin1String("record"))
            return recordArea(path, parser);
        if (command == QLatin1String("info"))
            return info(path);
        if (command == QLatin1String("cut"))
            return cut(path, parser);
        // The lookup above lets four names through, so export is what remains. A new command needs
        // an entry in allowed and a branch here.
        return exportRecording(path, parser);
    } catch (const UsageError& error) {
        say(error.what + QStringLiteral(" (see --help)"));
        return kExitUsage;
    }
}

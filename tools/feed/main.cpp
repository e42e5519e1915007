// zavrix-feed: a stand-in for the flight simulator that writes a flight-data record into the
// shared-memory area, for cockpit builders and for the tests.
#include "areawriter.h"
#include "demoflight.h"
#include "feedoptions.h"
#include "flightdata/recordfields.h"
#include "replay.h"
#include "valuesfile.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace zavrix;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::uintmax_t kMaxValuesFileSize = 1024 * 1024; // bytes; values files are small
// How often a running feed looks at the values file for changes.
constexpr auto kValuesCheckPeriod = std::chrono::milliseconds(250);

void say(const std::string& message) {
    std::fprintf(stderr, "zavrix-feed: %s\n", message.c_str());
}

std::string_view typeName(FieldType type) {
    switch (type) {
    case FieldType::Single:
        return "single";
    case FieldType::Long:
        return "long";
    case FieldType::Text:
        return "text";
    case FieldType::LongArray:
        return "long array";
    case FieldType::SingleArray:
        return "single array";
    }
    return "";
}

void listFields(MemoryModel model) {
    const RecordLayout layout = layoutOf(model);
    std::printf("%-20s %-13s %6s %5s\n", "field", "type", "offset", "bytes");
    for (const auto& field : kRecordFields) {
        if (!hasField(layout, field))
            continue;
        std::printf("%-20.*s %-13.*s %6zu %5zu\n", static_cast<int>(field.name.size()),
                    field.name.data(), static_cast<int>(typeName(field.type).size()),
                    typeName(field.type).data(), *fieldOffset(layout, field.name),
                    fieldWidth(layout, field));
    }
    std::printf("%zu bytes in all (%s)\n", recordSize(layout), modelCode(model).data());
}

// The identity of the values file as last read, to notice edits.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::optional<FileStamp> stampOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

// Reads and parses the values file. Throws ValuesFileError (line 0 when the file itself cannot
// be read).
ValuesFile loadValues(const std::string& path, MemoryModel model) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw ValuesFileError(0, "cannot be read");
    std::ostringstream text;
    text << file.rdbuf();
    if (!file.good() && !file.eof())
        throw ValuesFileError(0, "cannot be read");
    if (text.str().size() > kMaxValuesFileSize)
        throw ValuesFileError(0, "is larger than 1 MiB; a values file names at most 85 fields");
    return ValuesFile::parse(text.str(), layoutOf(model));
}

std::string describe(const std::string& path, const ValuesFileError& error) {
    if (error.line() == 0)
        return path + ": " + error.message();
    return path + ":" + std::to_string(error.line()) + ": " + error.message();
}

class Feed {
public:
    Feed(const FeedOptions& options, ValuesFile values)
        : m_options(options)
        , m_layout(layoutOf(options.model))
        , m_values(std::move(values))
        , m_record(m_buffer.data(), recordSize(m_layout)) {
        if (!options.valuesPath.empty())
            m_valuesStamp = stampOf(options.valuesPath);
    }

    void write(AreaWriter& area, Clock::time_point now) {
        FlightRecord record;
        if (m_options.demo)
            record = demoFlightRecord(std::chrono::duration<double>(now - m_start).count());
        m_values.applyTo(record);
        encodeRecord(m_layout, record, m_record);
        area.write(m_record);
    }

    // Re-reads the values file when it changed; a file with errors keeps the last good values.
    void followValuesFile(Clock::time_point now) {
        if (m_options.valuesPath.empty() || now < m_nextValuesCheck)
            return;
        m_nextValuesCheck = now + kValuesCheckPeriod;
        const auto stamp = stampOf(m_options.valuesPath);
        // Editors that save by replacing the file leave it missing for a moment.
        if (!stamp || stamp == m_valuesStamp)
            return;
        m_valuesStamp = stamp;
        try {
            m_values = loadValues(m_options.valuesPath, m_options.model);
            say("re-read " + m_options.valuesPath);
        } catch (const ValuesFileError& error) {
            say(describe(m_options.valuesPath, error) + " (keeping the previous values)");
        }
    }

private:
    const FeedOptions& m_options;
    RecordLayout m_layout;
    ValuesFile m_values;
    std::array<std::byte, kOpenFalconSize> m_buffer{};
    std::span<std::byte> m_record;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_nextValuesCheck = m_start + kValuesCheckPeriod;
    std::optional<FileStamp> m_valuesStamp;
};

// Waits until `deadline` or a stop signal; true on a stop signal.
bool waitForStop(const sigset_t& stopSignals, Clock::time_point deadline) {
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return false;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        const int signal = ::sigtimedwait(&stopSignals, nullptr, &timeout);
        if (signal > 0)
            return true;
        if (errno == EAGAIN)
            return false;
        // EINTR: another signal came in; wait for the rest of the interval.
    }
}

int run(const FeedOptions& options) {
    ValuesFile values;
    if (!options.valuesPath.empty()) {
        try {
            values = loadValues(options.valuesPath, options.model);
        } catch (const ValuesFileError& error) {
            say(describe(options.valuesPath, error));
            return kExitUsage;
        }
    }

    // The stop signals stay blocked and are taken with sigtimedwait between writes, so a signal
    // can never land between a check and a sleep, and the area is always removed.
    // A signal the feed was started with ignored (nohup, a background job of a script) stays
    // ignored; SIGTERM always stops it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        const bool ignored = ::sigaction(signal, nullptr, &current) == 0 &&
                             current.sa_handler == SIG_IGN && signal != SIGTERM;
        if (!ignored)
            sigaddset(&stopSignals, signal);
    }
    if (options.action == FeedOptions::Action::Feed ||
        options.action == FeedOptions::Action::Replay)
        ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    if (options.action == FeedOptions::Action::Replay)
        return Replay(
                   options,
                   [&stopSignals](Clock::time_point due) { return waitForStop(stopSignals, due); },
                   say)
            .run();

    const std::string model(modelCode(options.model));
    try {
        AreaWriter area(options.areaName, options.effectiveAreaSize(),
                        options.refuseLive ? AreaWriter::Existing::RefuseUnmarked
                                           : AreaWriter::Existing::Reuse);
        Feed feed(options, std::move(values));
        feed.write(area, Clock::now());
        if (options.action == FeedOptions::Action::Once) {
            say("wrote the " + model + " record to " + area.name() + " (" +
                std::to_string(area.size()) + " bytes) and left the area in place; remove it " +
                "with: zavrix-feed --remove --shm-name " + area.name());
            return 0;
        }
        say("writing the " + model + " record to " + area.name() + " (" +
            std::to_string(area.size()) + " bytes) every " +
            std::to_string(options.interval.count()) + " ms; Ctrl+C stops and removes the area");

        auto next = Clock::now() + options.interval;
        bool stopped = false;
        while (!stopped) {
            stopped = waitForStop(stopSignals, next);
            if (stopped)
                break;
            const auto now = Clock::now();
            feed.followValuesFile(now);
            feed.write(area, now);
            next += options.interval;
            // After a stall (a suspended process) carry on from now instead of catching up.
            if (next < now)
                next = now + options.interval;
        }
        if (area.remove())
            say("stopped; removed " + area.name());
        else
            say("stopped; " + area.name() + " now belongs to another program and was left alone");
        return 0;
    } catch (const AreaError& error) {
        say(error.what());
        return kExitFailure;
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    FeedOptions options;
    try {
        options = parseFeedOptions(args);
    } catch (const UsageError& error) {
        say(std::string(error.what()) + " (see --help)");
        return kExitUsage;
    }

    switch (options.action) {
    case FeedOptions::Action::Help:
        std::fputs(feedUsage().c_str(), stdout);
        return 0;
    case FeedOptions::Action::Version:
        std::puts("zavrix-feed " ZAVRIX_VERSION);
        return 0;
    case FeedOptions::Action::ListFields:
        listFields(options.model);
        return 0;
    case FeedOptions::Action::Remove:
        try {
            AreaWriter::removeName(options.areaName);
            say("removed " + options.areaName);
            return 0;
        } catch (const AreaError& error) {
            say(error.what());
            return kExitFailure;
        }
    case FeedOptions::Action::Feed:
    case FeedOptions::Action::Once:
    case FeedOptions::Action::Replay:
        return run(options);
    }
    return kExitFailure;
}

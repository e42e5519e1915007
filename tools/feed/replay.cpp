#include "replay.h"

#include "areawriter.h"
#include "formats/recordingfilesource.h"
#include "formats/recordingreader.h"

#include <cmath>
#include <memory>
#include <set>
#include <span>

namespace zavrix {

Replay::Replay(const FeedOptions& options, WaitUntil waitUntil, Say say)
    : m_options(options)
    , m_waitUntil(std::move(waitUntil))
    , m_say(std::move(say)) {}

int Replay::run() {
    recording::FileSource file;
    if (!file.open(m_options.replayPath)) {
        m_say(m_options.replayPath + ": cannot be read: " + file.error());
        return 1;
    }
    const auto fromUs = static_cast<std::int64_t>(std::llround(m_options.fromSeconds * 1e6));
    std::unique_ptr<AreaWriter> area;
    std::set<std::uint64_t> damageSaid; // each damaged place is said once, also when looping
    bool damaged = false;
    bool stopped = false;

    const auto existing =
        m_options.refuseLive ? AreaWriter::Existing::RefuseUnmarked : AreaWriter::Existing::Reuse;
    const auto write = [&](const recording::Sample& sample) {
        const std::size_t size = recordSize(sample.model);
        // A new model needs an area of its record's size, as the simulator would make it.
        if (!area || area->size() != size) {
            // Made while the old one still holds the feed's mark, so that the area is never
            // unmarked in between (a server might take it for a simulator's).
            auto resized = std::make_unique<AreaWriter>(m_options.areaName, size, existing);
            area = std::move(resized);
            m_say("replaying " + std::string(modelCode(sample.model)) + " records into " +
                  area->name() + " (" + std::to_string(size) + " bytes)");
        }
        area->write(std::as_bytes(
            std::span(sample.record.constData(), static_cast<std::size_t>(sample.record.size()))));
    };

    try {
        do {
            // Records only: the actions a recording holds (presses from the bus, the web, MQTT,
            // the panels) are not replayed; nothing here types keys.
            recording::SampleReader reader(file);
            // The record as it was at --from, written at once; the ones after at their times.
            const recording::Sample* sample = reader.next();
            const recording::Sample* atStart = nullptr;
            recording::Sample held;
            while (sample && sample->timeUs < fromUs) {
                held = *sample;
                atStart = &held;
                sample = reader.next();
            }
            const Clock::time_point begin = Clock::now();
            const std::int64_t originUs = atStart ? fromUs : sample ? sample->timeUs : 0;
            if (!sample) {
                for (const recording::Damage& damage : reader.damage())
                    m_say(m_options.replayPath + ": " + damage.what);
                m_say(m_options.replayPath + ": " +
                      (fromUs > 0 ? "nothing recorded from " +
                                        std::to_string(m_options.fromSeconds) + " seconds on"
                                  : std::string("no ticks recorded")));
                return 1;
            }
            if (atStart)
                write(*atStart);
            for (; sample && !stopped; sample = reader.next()) {
                const double offsetUs =
                    static_cast<double>(sample->timeUs - originUs) / m_options.speed;
                const auto due = begin + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double, std::micro>(offsetUs));
                if (m_waitUntil(due)) {
                    stopped = true;
                    break;
                }
                write(*sample);
            }
            for (const recording::Damage& damage : reader.damage()) {
                damaged = true;
                if (damageSaid.insert(damage.offset).second)
                    m_say(m_options.replayPath + ": " + damage.what);
            }
        } while (m_options.loop && !stopped);
    } catch (const AreaError& error) {
        m_say(error.what());
        return 1;
    }
    if (area) {
        if (area->remove())
            m_say(std::string(stopped ? "stopped" : "played to the end") + "; removed " +
                  area->name());
        else
            m_say("done; " + area->name() + " now belongs to another program and was left alone");
    }
    return damaged ? 1 : 0;
}

} // namespace zavrix

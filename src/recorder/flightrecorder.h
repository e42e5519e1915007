#pragma once

#include "common/linesink.h"
#include "common/monotonicclock.h"
#include "flightdata/flightdatastate.h"
#include "flightdata/freshness.h"
#include "formats/recording.h"
#include "recorder/recordingfile.h"
#include "recorder/recordoptions.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace zavrix {

// Records what the server reads: after every tick it is handed the record state, and it
// writes every change of the selected record, the model and the simulator's state, with the
// tick's time, in the recording format, a chunk about every second.
class FlightRecorder {
public:
    using WallClock = std::function<QDateTime()>;

    FlightRecorder(const FlightDataState& state, RecordingPlace place, LineSink say,
                   LineSink trouble, MonotonicClock clock = &monotonicNowNs,
                   WallClock wallClock = &QDateTime::currentDateTime);
    ~FlightRecorder();

    // After a tick that changed something: records it when it differs from the last entry.
    void changed(std::uint64_t tick, Freshness freshness);
    // After a tick that changed nothing: closes the open chunk once it is due.
    void still();
    // An action a source handed the input router: recorded at the recorder's clock now, while
    // a flight is being recorded (between flights there is no file to hold it).
    void action(recording::Action action);
    // Writes out the open chunk and closes the file; the next flight starts a new one.
    void stop();

    // The file being written, empty when none.
    QString currentFile() const { return m_file.isOpen() ? m_file.path() : QString(); }
    std::uint64_t currentSize() const { return m_file.size(); }

private:
    bool openFlight();
    bool openPart();
    void writeChunk();
    void closeFile();
    std::int64_t nowUs() const;

    const FlightDataState& m_state;
    RecordingPlace m_place;
    LineSink m_say;
    LineSink m_trouble;
    MonotonicClock m_clock;
    WallClock m_wallClock;

    RecordingFile m_file;
    recording::ChunkEncoder m_encoder;
    // The flight being recorded: when it began, its file name without ".zrec", its part.
    std::int64_t m_startNs = 0;
    std::int64_t m_startUnixUs = 0;
    QString m_baseName;
    std::uint32_t m_part = 0;
    bool m_recording = false;
    bool m_failed = false; // this flight could not be written: said once, not tried again
    std::uint64_t m_ticks = 0;
    recording::Sample m_last;
    std::uint64_t m_lastTick = 0;
};

} // namespace zavrix

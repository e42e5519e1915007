#pragma once

#include "common/errorreport.h"
#include "common/monotonicclock.h"
#include "flightdata/flightdatastate.h"
#include "flightdata/sharedmemory.h"

#include <QObject>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zavrix {

// The link to the simulator's shared memory: OpenSharedMemory and RefreshTick. Opens the area
// while inactive, and once active copies the selected model's record out of it on every tick.
class SharedMemoryLink : public QObject {
    Q_OBJECT
public:
    enum class TickOutcome { Continue, Shutdown };

    SharedMemoryLink(FlightDataState& state, SharedMemorySource& source, ErrorReporter& reporter,
                     MonotonicClock clock = &monotonicNowNs, QObject* parent = nullptr);
    ~SharedMemoryLink() override;

    // The timer event of the refresh timer, with the timer's element index.
    TickOutcome RefreshTick(int elementIndex);

    // Shutdown: unmap the view and close the handle. Safe when nothing was ever opened.
    void release();

    // The selected memory model changed: its record copy is read from the open area now, as a
    // tick would, so nobody is served that model's copy from before (zeros at first) beside
    // SimActive until the next tick. A failure leaves the copy to the next tick, which counts it.
    void modelSelected();

    std::int16_t tickErrorCount() const { return m_tickErrorCount; }
    void resetTickErrorCount() { m_tickErrorCount = 0; }
    bool holdsView() const { return m_view != nullptr; }
    // How many times the link has switched to a re-created area.
    int reopenCount() const { return m_reopenCount; }

    // Test seam: a failure injected into the next tick's copy step.
    void failNextTickForTest(Failure failure) { m_injectedFailure = std::move(failure); }

signals:
    // Every time the status label is to be set (on every open attempt), with SimActive.
    void statusShown(bool simActive);
    // At the end of every tick that ran, whatever it did: the record copies, the model and
    // SimActive are as the tick left them.
    void tickEnded();

private:
    TickOutcome OpenSharedMemory();
    TickOutcome copyStep(int elementIndex);
    void copyRecord();
    void followRecreatedArea();

    FlightDataState& m_state;
    SharedMemorySource& m_source;
    ErrorReporter& m_reporter;
    MonotonicClock m_clock;
    std::unique_ptr<SharedMemoryView> m_view;
    std::int64_t m_nextStaleCheckNs = 0;
    std::int16_t m_tickErrorCount = 0;
    int m_reopenCount = 0;
    // The shortfall last warned of: a simulator restarted with the same too-small area is
    // the same trouble, said once.
    std::optional<AreaShortfall> m_warnedShortfall;
    std::optional<Failure> m_injectedFailure;
    std::array<std::byte, kOpenFalconSize> m_buffer{};
};

} // namespace zavrix

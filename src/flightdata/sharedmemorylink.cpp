#include "flightdata/sharedmemorylink.h"

#include "flightdata/recordfields.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcLink, "zavrix.link", QtWarningMsg)

namespace zavrix {
namespace {

// How often an active link checks whether the simulator replaced its area. The check costs two
// system calls, so it does not run on every 1 ms tick.
constexpr std::int64_t kStaleCheckPeriodNs = 100'000'000; // 100 ms

const QString kLinkSource = QStringLiteral("Zavrix Shared Memory Link");

} // namespace

SharedMemoryLink::SharedMemoryLink(FlightDataState& state, SharedMemorySource& source,
                                   ErrorReporter& reporter, MonotonicClock clock, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_source(source)
    , m_reporter(reporter)
    , m_clock(std::move(clock)) {}

SharedMemoryLink::~SharedMemoryLink() = default;

SharedMemoryLink::TickOutcome SharedMemoryLink::RefreshTick(int elementIndex) {
    // A report waits for its OK inside a nested event loop; no tick starts meanwhile, so the
    // count cannot pass the fifth failure unseen.
    if (m_reporter.isShowing())
        return TickOutcome::Continue;
    const TickOutcome outcome = m_state.simActive() ? copyStep(elementIndex) : OpenSharedMemory();
    if (outcome == TickOutcome::Continue)
        emit tickEnded();
    return outcome;
}

SharedMemoryLink::TickOutcome SharedMemoryLink::copyStep(int elementIndex) {
    if (elementIndex != 0)
        return TickOutcome::Continue;
    try {
        if (m_injectedFailure) {
            Failure failure = *m_injectedFailure;
            m_injectedFailure.reset();
            throw FailureError(failure);
        }
        followRecreatedArea();
        copyRecord();
    } catch (...) {
        const Failure failure = failureFromCurrentException(kLinkSource);
        ++m_tickErrorCount;
        m_reporter.show(reports::refreshTick(failure));
        if (m_tickErrorCount == 5)
            return TickOutcome::Shutdown;
    }
    return TickOutcome::Continue;
}

SharedMemoryLink::TickOutcome SharedMemoryLink::OpenSharedMemory() {
    try {
        // Like the Windows handle, an attempt replaces whatever the previous one left; only a
        // successful open holds anything.
        m_view = m_source.open();
        m_state.setAreaSize(m_view ? std::optional(m_view->size()) : std::nullopt);
        m_state.setAreaNameGone(false);
        if (m_view) {
            // The record is copied in the tick that opens the area, so SimActive never stands
            // beside a record the simulator did not write.
            m_nextStaleCheckNs = m_clock() + kStaleCheckPeriodNs;
            copyRecord();
        }
        m_state.setSimActive(m_view != nullptr);
        emit statusShown(m_state.simActive());
    } catch (...) {
        const Failure failure = failureFromCurrentException(kLinkSource);
        m_reporter.show(reports::openSharedMemory(failure));
        return TickOutcome::Shutdown;
    }
    return TickOutcome::Continue;
}

void SharedMemoryLink::followRecreatedArea() {
    const std::int64_t nowNs = m_clock();
    if (nowNs < m_nextStaleCheckNs)
        return;
    m_nextStaleCheckNs = nowNs + kStaleCheckPeriodNs;
    const SharedMemoryView::Standing standing = m_view->standing();
    m_state.setAreaNameGone(standing == SharedMemoryView::Standing::NameGone);
    if (standing != SharedMemoryView::Standing::Replaced)
        return;
    // Keep the old view until the new one is mapped: if the new area cannot be mapped yet, the
    // last data the simulator wrote is still the best we have.
    if (auto fresh = m_source.open()) {
        m_view = std::move(fresh);
        m_state.setAreaSize(m_view->size());
        m_state.setAreaNameGone(false);
        ++m_reopenCount;
        qCInfo(lcLink) << "the simulator re-created its shared memory; following the new area";
    }
}

void SharedMemoryLink::copyRecord() {
    const MemoryModel model = m_state.memoryModel();
    const RecordLayout layout = layoutOf(model);
    const std::span<std::byte> buffer(m_buffer.data(), recordSize(layout));
    // Copy whole first, decode after: the record copy changes in one piece or not at all.
    if (!m_view->copyPrefix(buffer)) {
        const AreaShortfall shortfall{m_view->size(), buffer.size(), model};
        if (shortfall != m_warnedShortfall) {
            qCWarning(lcLink).nospace()
                << "the shared memory holds " << shortfall.areaSize << " bytes but the "
                << modelCode(model).data() << " record needs " << shortfall.recordSize
                << "; the record copy is left as it was until the area is large enough";
            m_warnedShortfall = shortfall;
        }
        return;
    }
    m_warnedShortfall.reset();
    decodeRecord(layout, buffer, m_state.record(model));
}

void SharedMemoryLink::modelSelected() {
    if (!m_view)
        return;
    try {
        copyRecord();
    } catch (...) {
        // The next tick copies again, and reports and counts what fails then.
    }
}

void SharedMemoryLink::release() {
    m_view.reset();
    m_state.setAreaSize(std::nullopt);
}

} // namespace zavrix

/*
 * Derives the liveness state from area presence and the time of the last change: update() stores
 * both, and ageMs() measures that stored time against a later moment.
 */
#include "flightdata/freshness.h"

namespace zavrix {

std::string_view freshnessWord(Freshness freshness) {
    switch (freshness) {
    case Freshness::Active:
        return "active";
    case Freshness::Frozen:
        return "frozen";
    case Freshness::Inactive:
        break;
    }
    return "inactive";
}

bool FreshnessTracker::update(bool areaPresent, bool recordChanged, TimePoint now) {
    const Freshness before = m_freshness;
    if (!areaPresent) {
        m_lastChange.reset();
        m_freshness = Freshness::Inactive;
    } else {
        // An area that has just appeared counts as a change: the simulator wrote it.
        if (recordChanged || !m_lastChange)
            m_lastChange = now;
        // Strictly longer: with the default 2000 ms, a record unchanged for exactly 2000 ms is
        // still Active and at 2001 ms it is Frozen.
        m_freshness = now - *m_lastChange > m_frozenAfter ? Freshness::Frozen : Freshness::Active;
    }
    return m_freshness != before;
}

std::optional<std::int64_t> FreshnessTracker::ageMs(TimePoint now) const {
    if (!m_lastChange)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_lastChange).count();
}

} // namespace zavrix

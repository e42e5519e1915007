#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zavrix {

// Whether the values a client sees are live.
//   Active    the area changes
//   Frozen    the area exists but has not changed for longer than the threshold: the simulator
//             is paused, in a menu or hung
//   Inactive  no area, or its name is gone because the simulator quit (the frames and the bus
//             keep serving the last area it wrote; the newer interfaces say so)
enum class Freshness { Active, Frozen, Inactive };

// "active", "frozen", "inactive": the words every interface uses.
std::string_view freshnessWord(Freshness freshness);

// What a publisher tells its clients about the values' liveness at a moment.
struct LiveStatus {
    std::uint64_t tick = 0; // the last refresh tick's number
    Freshness freshness = Freshness::Inactive;
    std::optional<std::int64_t> ageMs; // since the area last changed; nullopt without an area
};

// Follows the area from tick to tick. Pure: times are passed in.
class FreshnessTracker {
public:
    // A reading of the MonotonicClock (common/monotonicclock.h), in nanoseconds.
    using TimePoint = std::chrono::nanoseconds;
    static constexpr std::chrono::milliseconds kDefaultFrozenAfter{2000};

    explicit FreshnessTracker(std::chrono::milliseconds frozenAfter = kDefaultFrozenAfter)
        : m_frozenAfter(frozenAfter) {}

    // After each tick: whether an area is there (open and still under its name) and whether its
    // record changed. Returns true when the freshness changed.
    bool update(bool areaPresent, bool recordChanged, TimePoint now);

    Freshness freshness() const { return m_freshness; }
    // Milliseconds since the area last changed (or appeared); nullopt while there is none.
    std::optional<std::int64_t> ageMs(TimePoint now) const;

private:
    std::chrono::milliseconds m_frozenAfter;
    Freshness m_freshness = Freshness::Inactive;
    std::optional<TimePoint> m_lastChange;
};

} // namespace zavrix

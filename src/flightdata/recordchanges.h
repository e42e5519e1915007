#pragma once

#include "common/monotonicclock.h"
#include "flightdata/flightdatastate.h"
#include "flightdata/freshness.h"
#include "flightdata/recordfields.h"

#include <QObject>

#include <cstddef>
#include <vector>

namespace zavrix {

// One published value: a scalar or text field, or one slot of an array field. field indexes
// kRecordFields; slot is -1 for a field that is not an array.
struct ValueRef {
    int field;
    int slot;
    friend bool operator==(const ValueRef&, const ValueRef&) = default;
};

// What changed since the last hand-out. The first hand-out, and the one after reset(), count as
// a change of memory model: then everything counts as changed (whole()) and the lists hold
// every value of the current layout.
struct RecordChanges {
    // The number of the refresh tick these changes come from: 1 for the first, rising by one
    // per tick, whether or not it changed anything.
    std::uint64_t tick = 0;
    bool modelChanged = false;
    bool simActiveChanged = false;
    // The area began or ceased to be too short for the model's record, or its sizes changed.
    bool areaWarningChanged = false;
    // Field indexes with at least one changed value, in table order, present in the layout.
    std::vector<int> fields;
    // Every changed value, in table order (slots in rising order).
    std::vector<ValueRef> values;

    // Whether the values are live; freshnessChanged also when it merely turned frozen.
    Freshness freshness = Freshness::Inactive;
    bool freshnessChanged = false;
    bool whole() const { return modelChanged; }
    bool empty() const {
        return !modelChanged && !simActiveChanged && !areaWarningChanged && !freshnessChanged &&
               values.empty();
    }
};

// The one place that tells which published values changed. After every refresh tick it compares
// the selected model's record copy, the model, SimActive and the area's shortfall with what it
// last handed out, bit for bit (so a NaN is equal to the same NaN, and -0 differs from +0), and
// tells its listeners.
// Listeners that want a lower rate merge the changes they are handed. Listeners connect to
// changed() with a context object, so one that goes away is forgotten by itself.
class RecordChangeDetector : public QObject {
    Q_OBJECT
public:
    explicit RecordChangeDetector(
        const FlightDataState& state, MonotonicClock clock = &monotonicNowNs,
        std::chrono::milliseconds frozenAfter = FreshnessTracker::kDefaultFrozenAfter,
        QObject* parent = nullptr);

    // Compares, remembers and tells the listeners when anything changed. Returns the changes.
    const RecordChanges& update();
    // The next update() reports everything.
    void reset() { m_handedOut = false; }
    // The last tick's number (0 before the first), the freshness it found, and the
    // milliseconds since the area last changed (nullopt while there is no area).
    std::uint64_t tick() const { return m_tick; }
    Freshness freshness() const { return m_freshness.freshness(); }
    std::optional<std::int64_t> ageMs() const {
        return m_freshness.ageMs(std::chrono::nanoseconds(m_clock()));
    }
    LiveStatus liveStatus() const { return {m_tick, freshness(), ageMs()}; }

    // Every value of a layout, in table order: what a whole hand-out lists.
    static std::vector<ValueRef> allValues(RecordLayout layout);
    // The number of slots a field publishes under a layout: 1 for a non-array field, the
    // layout's RWR slot count for an array, 0 when the layout lacks the field.
    static std::size_t slotCount(RecordLayout layout, const RecordField& field);

signals:
    // After an update() that found a change; listeners are told in the order they connected.
    void changed(const zavrix::RecordChanges& changes, const zavrix::FlightDataState& state);
    // After an update() that found nothing to tell. A listener that holds a value back until a
    // tick has seen it still (the settle rule) looks again; the others need not listen.
    void stillTick(std::uint64_t tick);

private:
    const FlightDataState& m_state;
    MonotonicClock m_clock;
    FreshnessTracker m_freshness;
    std::uint64_t m_tick = 0;
    RecordChanges m_changes;
    FlightRecord m_last{};
    MemoryModel m_lastModel = MemoryModel::OF;
    bool m_lastSimActive = false;
    std::optional<AreaShortfall> m_lastShortfall;
    bool m_handedOut = false;
};

} // namespace zavrix

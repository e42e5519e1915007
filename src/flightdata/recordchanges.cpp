/*
 * Works out which published values differ between the selected model's current record and the copy
 * kept from the previous update(). A call walks kRecordFields slot by slot, or lists the whole
 * layout when there is nothing comparable to measure against, then passes the result to the
 * freshness tracker. Last it stores the new baseline and emits either changed() or stillTick().
 * The result lives in one member that the next update() overwrites, so a listener that needs it
 * longer must copy it.
 */
#include "flightdata/recordchanges.h"

#include "common/overloaded.h"

#include <cstring>
#include <variant>

namespace zavrix {
namespace {

template <typename T> bool sameBits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Appends the changed values of one field; true when any changed.
bool collectField(int index, const RecordField& field, std::size_t slotTotal,
                  const FlightRecord& now, const FlightRecord& before, std::vector<ValueRef>& out) {
    const std::size_t sizeBefore = out.size();
    std::visit(Overloaded{[&](auto FlightRecord::*member) {
                   using Member = std::remove_cvref_t<decltype(now.*member)>;
                   const Member& a = now.*member;
                   const Member& b = before.*member;
                   // Only the first slotTotal slots are compared, so a difference in a slot the
                   // layout does not publish goes unreported. Text takes the other branch and is
                   // reported as one value, whichever of its characters changed.
                   if constexpr (std::is_same_v<Member, RwrSingles> ||
                                 std::is_same_v<Member, RwrLongs>) {
                       for (std::size_t slot = 0; slot < slotTotal; ++slot) {
                           if (!sameBits(a[slot], b[slot]))
                               out.push_back({index, static_cast<int>(slot)});
                       }
                   } else if (!sameBits(a, b)) {
                       out.push_back({index, -1});
                   }
               }},
               field.member);
    return out.size() != sizeBefore;
}

} // namespace

RecordChangeDetector::RecordChangeDetector(const FlightDataState& state, MonotonicClock clock,
                                           std::chrono::milliseconds frozenAfter, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_clock(std::move(clock))
    , m_freshness(frozenAfter) {}

std::size_t RecordChangeDetector::slotCount(RecordLayout layout, const RecordField& field) {
    if (!hasField(layout, field))
        return 0;
    return isArray(field.type) ? rwrSlots(layout) : 1;
}

std::vector<ValueRef> RecordChangeDetector::allValues(RecordLayout layout) {
    std::vector<ValueRef> values;
    for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
        const RecordField& field = kRecordFields[i];
        const std::size_t slotTotal = slotCount(layout, field);
        for (std::size_t slot = 0; slot < slotTotal; ++slot)
            values.push_back(
                {static_cast<int>(i), isArray(field.type) ? static_cast<int>(slot) : -1});
    }
    return values;
}

const RecordChanges& RecordChangeDetector::update() {
    const MemoryModel model = m_state.memoryModel();
    const RecordLayout layout = layoutOf(model);
    const FlightRecord& now = m_state.currentRecord();

    RecordChanges& changes = m_changes;
    changes.tick = ++m_tick;
    changes.fields.clear();
    changes.values.clear();
    changes.modelChanged = !m_handedOut || model != m_lastModel;
    changes.simActiveChanged = !m_handedOut || m_state.simActive() != m_lastSimActive;
    const std::optional<AreaShortfall> shortfall = m_state.areaShortfall();
    changes.areaWarningChanged = !m_handedOut || shortfall != m_lastShortfall;
    // After a model change m_last holds the other model's record, and before the first hand-out it
    // holds no record at all, so a comparison would miss values that happen to match.
    if (changes.whole()) {
        changes.values = allValues(layout);
        for (const ValueRef& value : changes.values) {
            // allValues() keeps the slots of a field together, so looking at the last entry is
            // enough to avoid duplicates: values {3,0}, {3,1}, {4,-1} give fields 3, 4.
            if (changes.fields.empty() || changes.fields.back() != value.field)
                changes.fields.push_back(value.field);
        }
    } else {
        for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
            const RecordField& field = kRecordFields[i];
            const std::size_t slotTotal = slotCount(layout, field);
            if (slotTotal > 0 &&
                collectField(static_cast<int>(i), field, slotTotal, now, m_last, changes.values))
                changes.fields.push_back(static_cast<int>(i));
        }
    }
    // This has to follow the filling of the lists, because a non-empty value list is what counts
    // as movement here. A whole hand-out counts as movement too.
    changes.freshnessChanged =
        m_freshness.update(m_state.areaPresent(), changes.whole() || !changes.values.empty(),
                           std::chrono::nanoseconds(m_clock()));
    changes.freshness = m_freshness.freshness();
    // The baseline is stored before any signal goes out, so a listener that calls reset() from its
    // slot is not undone by the assignment to m_handedOut.
    m_last = now;
    m_lastModel = model;
    m_lastSimActive = m_state.simActive();
    m_lastShortfall = shortfall;
    m_handedOut = true;
    // A tick on which only the freshness turned also goes out through changed(), with both lists
    // empty.
    if (!changes.empty())
        emit changed(changes, m_state);
    else
        emit stillTick(changes.tick);
    return changes;
}

} // namespace zavrix

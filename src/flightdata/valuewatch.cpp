/*
 * Decides which of a list of watched record values are due to be sent, holding each to its own
 * deadband and maximum rate. takeDue() compares the bytes in the record with those last sent and
 * marks what it returns as sent; observe() only notes movement, and noteSent() enters a value that
 * was sent without takeDue(). A value held back leaves either a wake time or a wait for the next
 * tick, which nextWakeNs() and waitsForTick() report. Calls that take a record run prepare()
 * first, and a change of layout there forgets all earlier sends.
 */
#include "flightdata/valuewatch.h"

#include "common/overloaded.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

namespace zavrix {
namespace {

// Where a field's first byte sits in FlightRecord, found once from its member pointer.
std::size_t memberOffset(const RecordField& field) {
    // Serves only as an object to measure addresses in; its values do not matter.
    static const FlightRecord probe{};
    return std::visit(Overloaded{[](auto FlightRecord::*member) {
                          return static_cast<std::size_t>(
                              reinterpret_cast<const std::byte*>(&(probe.*member)) -
                              reinterpret_cast<const std::byte*>(&probe));
                      }},
                      field.member);
}

// Shortest gap between two sends, rounded down: 30 Hz gives 33'333'333 ns. 0 means no rate limit.
std::int64_t periodNs(int hz) {
    return hz > 0 ? 1'000'000'000LL / hz : 0;
}

} // namespace

bool movedBeyond(float sent, float now, float deadband) {
    if (std::memcmp(&sent, &now, sizeof(float)) == 0)
        return false;
    // A difference involving NaN would compare as false below and hide the change, so any change
    // of bits to or from a non-finite value counts as movement.
    if (!std::isfinite(sent) || !std::isfinite(now))
        return true;
    // Written as a negation so that a NaN deadband also ends here, where any change of bits
    // counts.
    if (!(deadband > 0.0f))
        return true;
    // In double, so that far-apart finite values cannot overflow into a false infinity.
    return std::fabs(static_cast<double>(now) - static_cast<double>(sent)) >
           static_cast<double>(deadband);
}

bool isValidPart(const RecordField& field, int part) {
    if (part == -1)
        return true;
    if (part < 0)
        return false;
    // The limit is the largest slot count of any layout; a slot the current layout lacks is
    // accepted here and gets width 0 in prepare().
    if (isArray(field.type))
        return part < static_cast<int>(kMaxRwrSlots);
    if (field.type == FieldType::Text)
        return part < kTextLines;
    return false;
}

ValueWatch::ValueWatch(std::vector<WatchedValue> values)
    : m_values(std::move(values))
    , m_slots(m_values.size()) {}

void ValueWatch::prepare(RecordLayout layout) {
    if (m_layout == layout)
        return;
    m_layout = layout;
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        const WatchedValue& value = m_values[i];
        const RecordField& field = kRecordFields[static_cast<std::size_t>(value.field)];
        Slot& slot = m_slots[i];
        // Clears everSent as well, so under the new layout each value it carries is due at the
        // first takeDue().
        slot = Slot{};
        slot.singles = field.type == FieldType::Single || field.type == FieldType::SingleArray;
        slot.offset = memberOffset(field);
        const std::size_t whole = fieldWidth(layout, field); // 0 when the layout lacks it
        if (value.part < 0) {
            slot.width = whole;
        } else if (field.type == FieldType::Text) {
            slot.offset += static_cast<std::size_t>(value.part) * kTextLineLength;
            slot.width = whole == 0 ? 0 : kTextLineLength;
        } else {
            // Array elements are 4 bytes wide. Part 5 starts at byte 20, so in a layout whose
            // array is only 16 bytes long it gets width 0 and is skipped.
            const std::size_t start = static_cast<std::size_t>(value.part) * 4;
            slot.offset += start;
            slot.width = start < whole ? 4 : 0;
        }
    }
}

bool ValueWatch::beyondDeadband(const Slot& slot, const WatchedValue& value,
                                const std::byte* now) const {
    if (!slot.singles)
        return true;
    // One element beyond the deadband is enough for a whole array. The comparison is with the
    // value last sent, not last seen, so slow drift adds up: with a deadband of 1, going from 10.0
    // to 10.6 is held, and 11.2 then passes.
    for (std::size_t at = 0; at < slot.width; at += sizeof(float)) {
        float before = 0.0f;
        float after = 0.0f;
        std::memcpy(&before, slot.sent + at, sizeof(float));
        std::memcpy(&after, now + at, sizeof(float));
        if (movedBeyond(before, after, value.deadband))
            return true;
    }
    return false;
}

void ValueWatch::see(Slot& slot, const std::byte* now, std::uint64_t tick, std::int64_t nowNs) {
    if (std::memcmp(now, slot.seen, slot.width) != 0) {
        std::memcpy(slot.seen, now, slot.width);
        slot.lastMoveNs = nowNs;
        slot.lastMoveTick = tick;
    }
}

bool ValueWatch::evaluate(std::size_t index, const std::byte* now, std::uint64_t tick,
                          std::int64_t nowNs) {
    Slot& slot = m_slots[index];
    const WatchedValue& value = m_values[index];
    see(slot, now, tick, nowNs);
    // Both waits are decided anew on each look, so a value that has returned to what was sent
    // stops asking for a wake-up.
    slot.waiting = false;
    slot.waitingForTick = false;
    if (slot.everSent && std::memcmp(now, slot.sent, slot.width) == 0)
        return false;
    const std::int64_t gap = periodNs(value.maxHz);
    if (slot.everSent && !beyondDeadband(slot, value, now)) {
        // Only a tick can see that it stopped: a look between ticks sees the record of the
        // tick that moved it, however long ago that was.
        if (tick <= slot.lastMoveTick) {
            slot.waitingForTick = true;
            return false;
        }
        // A change within the deadband is still sent once the value has stayed still this long, so
        // the receiver ends up with the exact final value. At 10 Hz that is 100 ms after the last
        // movement.
        const std::int64_t settleNs = gap > 0 ? gap : kSettleWithoutRateNs;
        if (nowNs - slot.lastMoveNs < settleNs) {
            slot.waiting = true;
            slot.wakeNs = slot.lastMoveNs + settleNs;
            return false;
        }
    }
    // Applies to large movements and settled ones alike. At 10 Hz, a value sent at 0 ms and looked
    // at again at 40 ms waits until 100 ms, and what goes out then is the value of that moment.
    if (slot.everSent && gap > 0 && nowNs - slot.lastSentNs < gap) {
        slot.waiting = true;
        slot.wakeNs = slot.lastSentNs + gap;
        return false;
    }
    // Recorded as sent before the caller has sent anything; a caller that fails to deliver has to
    // use resendAll() to get the value again.
    std::memcpy(slot.sent, now, slot.width);
    slot.everSent = true;
    slot.lastSentNs = nowNs;
    return true;
}

std::vector<std::size_t> ValueWatch::takeDue(const FlightRecord& record, RecordLayout layout,
                                             std::uint64_t tick, std::int64_t nowNs) {
    prepare(layout);
    const auto* bytes = reinterpret_cast<const std::byte*>(&record);
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i].width != 0 && evaluate(i, bytes + m_slots[i].offset, tick, nowNs))
            due.push_back(i);
    }
    return due;
}

void ValueWatch::observe(const FlightRecord& record, RecordLayout layout, std::uint64_t tick,
                         std::int64_t nowNs) {
    prepare(layout);
    const auto* bytes = reinterpret_cast<const std::byte*>(&record);
    // Leaves the waits alone. If a value moves again here its stored wake time may come too early,
    // and the takeDue() at that time simply sets a later one.
    for (Slot& slot : m_slots) {
        if (slot.width != 0)
            see(slot, bytes + slot.offset, tick, nowNs);
    }
}

void ValueWatch::noteSent(std::size_t index, const FlightRecord& record, RecordLayout layout,
                          std::int64_t nowNs) {
    prepare(layout);
    Slot& slot = m_slots[index];
    if (slot.width == 0)
        return;
    const std::byte* now = reinterpret_cast<const std::byte*>(&record) + slot.offset;
    // Sent as it stands: nothing is left to settle, so when it last moved no longer matters
    // (a later movement is one from this value).
    std::memcpy(slot.seen, now, slot.width);
    std::memcpy(slot.sent, now, slot.width);
    slot.everSent = true;
    slot.lastSentNs = nowNs;
    slot.waiting = false;
    slot.waitingForTick = false;
}

void ValueWatch::resendAll() {
    // Clearing everSent is enough to bypass the equality, deadband and rate checks in evaluate().
    // No wake-up remains set, so the values go out only when takeDue() is next called.
    for (Slot& slot : m_slots) {
        slot.everSent = false;
        slot.waiting = false;
        slot.waitingForTick = false;
    }
}

std::optional<std::int64_t> ValueWatch::nextWakeNs() const {
    std::optional<std::int64_t> earliest;
    // Values waiting for a tick are left out, since the passing of time alone cannot release them.
    // The result may already lie in the past.
    for (const Slot& slot : m_slots) {
        if (slot.waiting && (!earliest || slot.wakeNs < *earliest))
            earliest = slot.wakeNs;
    }
    return earliest;
}

bool ValueWatch::waitsForTick() const {
    return std::any_of(m_slots.begin(), m_slots.end(),
                       [](const Slot& slot) { return slot.waitingForTick; });
}

} // namespace zavrix

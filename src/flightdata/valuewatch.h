#pragma once

#include "flightdata/flightrecord.h"
#include "flightdata/recordfields.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zavrix {

// The width of one line of the DED and PFL texts: a text field is five of them.
inline constexpr std::size_t kTextLineLength = 26;
inline constexpr int kTextLines = static_cast<int>(kTextLength / kTextLineLength);

// One value a client follows: a whole field, one slot of an array field, or one line of a text.
struct WatchedValue {
    int field = 0;         // index into kRecordFields
    int part = -1;         // array slot or text line; -1 for the whole field
    float deadband = 0.0f; // singles only; 0 compares exactly
    int maxHz = 0;         // 0: no rate limit of its own
    friend bool operator==(const WatchedValue&, const WatchedValue&) = default;
};

// Whether a single moved far enough from what the client last got to be sent again. The same
// bits never are a change; other bits of NaN, and a step into or out of NaN or an infinity,
// always are; otherwise the difference must exceed the deadband (with 0, any other bits do, so
// -0 and +0 differ).
bool movedBeyond(float sent, float now, float deadband);

// Whether a part is a valid choice for a field: a slot below the largest RWR slot count for an
// array field, a line of a text field, or -1.
bool isValidPart(const RecordField& field, int part);

// One client's followed values and what it last got of each: which are due for sending now.
//
// A value is due when it differs from what the client last got by more than its deadband (a
// field that creeps by less than the deadband each tick is sent once the sum exceeds it; it never
// drifts). A value that is held back by its deadband is sent exact once it has stopped moving
// (the settle rule): once a refresh tick after its last movement has seen it unchanged, and one
// rate period, or 500 ms without a rate, has passed since that movement. The ticks are counted,
// not only the time: a look between two ticks cannot tell a value that stopped from one the next
// tick moves again, so a value that creeps within its deadband at every tick is never sent at
// every tick, however much faster than the ticks its rate is. A needle still never rests a
// deadband away from the truth. With a rate, a value goes out at most that often; the newest
// value wins and nothing queues.
//
// Pure: no clock of its own (times are monotonic nanoseconds passed in, with the number of the
// newest refresh tick the owner was told of) and no timers. The owner looks at every tick that
// changed the record, again after a tick that changed nothing while waitsForTick(), and at
// nextWakeNs() in between.
class ValueWatch {
public:
    static constexpr std::int64_t kSettleWithoutRateNs = 500'000'000;

    explicit ValueWatch(std::vector<WatchedValue> values);

    const std::vector<WatchedValue>& values() const { return m_values; }

    // The indexes (into values()) of the values to send now, in order; they count as sent from
    // here on. Values the layout lacks are never due. tick: the number of the refresh tick that
    // last read the record (rising; a look between ticks passes the tick before it).
    std::vector<std::size_t> takeDue(const FlightRecord& record, RecordLayout layout,
                                     std::uint64_t tick, std::int64_t nowNs);
    // Notes movement without sending anything (the client cannot take a message now), so the
    // settle rule waits for the value to stop rather than for the client.
    void observe(const FlightRecord& record, RecordLayout layout, std::uint64_t tick,
                 std::int64_t nowNs);
    // What the client really got of one value, when it went out later than takeDue() handed it
    // (the client was busy) and so with the record of that later moment: later comparisons and
    // the rate count from this.
    void noteSent(std::size_t index, const FlightRecord& record, RecordLayout layout,
                  std::int64_t nowNs);
    // The next takeDue() hands out every value: a first message, a new layout, a board that
    // restarted.
    void resendAll();
    // When a value held back by its rate or waiting to settle needs the next look; nullopt when
    // none does. A value that waits for a tick to see it still needs no wake: see waitsForTick().
    std::optional<std::int64_t> nextWakeNs() const;
    // Whether a held-back value waits for a tick after its last movement: the owner looks again
    // after the next tick even when that tick changed nothing.
    bool waitsForTick() const;

private:
    // Enough for the widest value: a whole array of 41 four-byte slots.
    static constexpr std::size_t kMaxWidth = kMaxRwrSlots * 4;

    struct Slot {
        std::size_t offset = 0; // into FlightRecord's bytes
        std::size_t width = 0;  // bytes under the current layout; 0 when the layout lacks it
        bool singles = false;   // compared as floats, with the deadband
        bool everSent = false;
        bool waiting = false;        // differs from what was sent: wakeNs says when to look again
        bool waitingForTick = false; // to settle, but no tick since it last moved has seen it
        std::int64_t lastSentNs = 0;
        std::int64_t lastMoveNs = 0;
        std::uint64_t lastMoveTick = 0;
        std::int64_t wakeNs = 0;
        std::byte sent[kMaxWidth]{};
        std::byte seen[kMaxWidth]{};
    };

    void prepare(RecordLayout layout);
    // True when the slot's value is to be sent now; updates what it has seen and its wake time.
    bool evaluate(std::size_t index, const std::byte* now, std::uint64_t tick, std::int64_t nowNs);
    // Notes a value that differs from what was last seen as moved at this tick and moment.
    static void see(Slot& slot, const std::byte* now, std::uint64_t tick, std::int64_t nowNs);
    bool beyondDeadband(const Slot& slot, const WatchedValue& value, const std::byte* now) const;

    std::vector<WatchedValue> m_values;
    std::vector<Slot> m_slots;
    std::optional<RecordLayout> m_layout;
};

} // namespace zavrix

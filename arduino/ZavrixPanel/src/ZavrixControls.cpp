#include "ZavrixPanel.h"

#if defined(__AVR__)
#include <avr/pgmspace.h>
#endif

namespace {

// Analog pins are read at most this often: a read takes about 100 us on an Uno, which a
// quadrature knob's edges (0.5 ms apart when turned fast) cannot spare on every poll.
const unsigned long kAnalogEveryMs = 4;
// Keys are scanned once a millisecond.
const unsigned long kScanEveryMs = 1;
// A reading that is no point of a scale yet (at the start).
const uint8_t kNoPoint = 0xFF;
// The ADC's reference is settled once readings 1 ms apart agree within this many counts, and
// given up on after this many milliseconds.
const int kSettledCounts = 2;
const uint8_t kSettleAtMostMs = 20;
bool referenceSettled = false;

// The first analogRead() after power-up switches the ADC's reference to the supply (AVcc),
// which then charges the capacitor on AREF (100 nF on an Uno) for some milliseconds: until it
// has, readings come out high, up to full scale, and a knob taken from one would be declared
// at a position it is not in. Reads `pin` until two readings 1 ms apart agree below full scale
// (a pin at full scale waits the whole kSettleAtMostMs), once for all the analog controls.
void settleReference(uint8_t pin) {
    if (referenceSettled)
        return;
    referenceSettled = true;
    int last = analogRead(pin);
    for (uint8_t ms = 0; ms < kSettleAtMostMs; ++ms) {
        delay(1);
        const int now = analogRead(pin);
        if (now < 1023 && now - last <= kSettledCounts && last - now <= kSettledCounts)
            return;
        last = now;
    }
}

// The point of a scale of `intervals` equal intervals (intervals + 1 points, 0 V the first,
// the supply the last) nearest to an analog reading (0..1023); but the point it was at (`last`)
// stays until the reading is a quarter interval past the midpoint towards another, so that a
// reading on a boundary, or noise a few counts either side of it, does not step back and forth.
uint8_t nearestPoint(int value, uint8_t intervals, uint8_t last) {
    // In 1023ths of an interval: point p is at p * 1023.
    const int32_t scaled = static_cast<int32_t>(value) * intervals;
    if (last <= intervals) {
        const int32_t fromLast = scaled - static_cast<int32_t>(last) * 1023;
        if (fromLast <= 767 && fromLast >= -767)
            return last;
    }
    const int32_t point = (scaled + 511) / 1023;
    return static_cast<uint8_t>(point > intervals ? intervals : point < 0 ? 0 : point);
}

} // namespace

char ZavrixAction::at(uint16_t i) const {
#if defined(__AVR__)
    if (m_flash)
        return static_cast<char>(pgm_read_byte(m_text + i));
#endif
    return m_text[i];
}

uint8_t ZavrixAction::copy(uint8_t word, char* out, uint8_t size) const {
    uint16_t i = 0;
    if (!m_text)
        return 0;
    for (;;) {
        while (at(i) == ' ')
            ++i;
        if (at(i) == 0)
            return 0;
        if (word == 0)
            break;
        while (at(i) != ' ' && at(i) != 0)
            ++i;
        --word;
    }
    uint8_t length = 0;
    char c;
    while ((c = at(i)) != 0 && c != ' ' && length + 1 < size) {
        out[length++] = c;
        ++i;
    }
    out[length] = 0;
    return length;
}

ZavrixControl::ZavrixControl(ZavrixPanel& panel, uint8_t kind, uint8_t positions)
    : m_panel(panel), m_next(0), m_index(0), m_kind(kind), m_flags(0), m_positions(positions),
      m_current(0), m_reported(0), m_debounceMs(5) {
    panel.add(this);
}

void ZavrixContact::begin(uint8_t number) {
    pin = number;
    pinMode(pin, INPUT_PULLUP);
    raw = stable = digitalRead(pin) == LOW;
    since = millis();
}

bool ZavrixContact::update(unsigned long nowMs, uint8_t debounceMs) {
    const uint8_t now = digitalRead(pin) == LOW;
    if (now != raw) {
        raw = now;
        since = nowMs;
    }
    if (raw == stable || nowMs - since < debounceMs)
        return false;
    stable = raw;
    return true;
}

// ---- button ----------------------------------------------------------------------------------

ZavrixButton::ZavrixButton(ZavrixPanel& panel, uint8_t pin, ZavrixAction action)
    : ZavrixControl(panel, ZW_BUTTON, 1), m_action(action) {
    m_contact.pin = pin;
}

void ZavrixButton::begin() {
    m_contact.begin(m_contact.pin);
    m_current = m_reported = m_contact.stable;
}

void ZavrixButton::poll(unsigned long nowMs) {
    m_contact.update(nowMs, m_debounceMs);
    m_current = m_contact.stable;
    if (m_current != m_reported && m_panel.canSendInput()) {
        m_panel.sendInput(m_index, 0, m_current ? ZW_DOWN : ZW_UP);
        m_reported = m_current;
    }
#if !defined(__AVR__)
    else if (m_reported && m_panel.sayHeldAgain())
        m_panel.sendInput(m_index, 0, ZW_DOWN);
#endif
}

uint8_t ZavrixButton::actionName(uint8_t, char* out, uint8_t size) const {
    return m_action.copy(0, out, size);
}

// ---- switches --------------------------------------------------------------------------------

ZavrixSwitch::ZavrixSwitch(ZavrixPanel& panel, uint8_t pin, ZavrixAction open,
                           ZavrixAction closed)
    : ZavrixControl(panel, ZW_SWITCH, 2), m_open(open), m_closed(closed) {
    m_contact.pin = pin;
}

ZavrixSwitch::ZavrixSwitch(ZavrixPanel& panel, uint8_t pin, ZavrixAction toggle)
    : ZavrixControl(panel, ZW_SWITCH, 1), m_open(toggle), m_closed(toggle) {
    m_contact.pin = pin;
}

void ZavrixSwitch::begin() {
    m_contact.begin(m_contact.pin);
    m_current = m_reported = m_contact.stable;
}

void ZavrixSwitch::poll(unsigned long nowMs) {
    m_contact.update(nowMs, m_debounceMs);
    m_current = m_contact.stable;
    if (m_current != m_reported && m_panel.canSendInput()) {
        m_panel.sendInput(m_index, m_current, ZW_DOWN);
        m_reported = m_current;
    }
}

uint8_t ZavrixSwitch::actionName(uint8_t position, char* out, uint8_t size) const {
    return (position == 0 ? m_open : m_closed).copy(0, out, size);
}

ZavrixSwitch3::ZavrixSwitch3(ZavrixPanel& panel, uint8_t pinA, uint8_t pinB, ZavrixAction first,
                             ZavrixAction middle, ZavrixAction last)
    : ZavrixControl(panel, ZW_SWITCH3, 3), m_first(first), m_middle(middle), m_last(last) {
    m_a.pin = pinA;
    m_b.pin = pinB;
}

void ZavrixSwitch3::begin() {
    m_a.begin(m_a.pin);
    m_b.begin(m_b.pin);
    m_current = m_reported = m_a.stable ? 0 : m_b.stable ? 2 : 1;
}

void ZavrixSwitch3::poll(unsigned long nowMs) {
    m_a.update(nowMs, m_debounceMs);
    m_b.update(nowMs, m_debounceMs);
    m_current = m_a.stable ? 0 : m_b.stable ? 2 : 1;
    if (m_current != m_reported && m_panel.canSendInput()) {
        m_panel.sendInput(m_index, m_current, ZW_DOWN);
        m_reported = m_current;
    }
}

uint8_t ZavrixSwitch3::actionName(uint8_t position, char* out, uint8_t size) const {
    return (position == 0 ? m_first : position == 1 ? m_middle : m_last).copy(0, out, size);
}

// ---- selector --------------------------------------------------------------------------------

ZavrixSelector::ZavrixSelector(ZavrixPanel& panel, const uint8_t* pins, uint8_t count,
                               ZavrixAction actions)
    : ZavrixControl(panel, ZW_SELECTOR, count), m_pins(pins), m_analogPin(0),
      m_actions(actions), m_raw(0), m_since(0), m_lastReadMs(0) {}

ZavrixSelector::ZavrixSelector(ZavrixPanel& panel, uint8_t analogPin, uint8_t count,
                               ZavrixAction actions)
    : ZavrixControl(panel, ZW_SELECTOR, count), m_pins(0), m_analogPin(analogPin),
      m_actions(actions), m_raw(0), m_since(0), m_lastReadMs(0) {}

uint8_t ZavrixSelector::readPosition() {
    if (m_pins) {
        for (uint8_t i = 0; i < m_positions; ++i) {
            if (digitalRead(m_pins[i]) == LOW)
                return i;
        }
        return m_raw; // between two positions: still the last one
    }
    if (m_positions < 2)
        return 0;
    // Equal steps: the nearest one, with hysteresis.
    return nearestPoint(analogRead(m_analogPin), static_cast<uint8_t>(m_positions - 1), m_raw);
}

void ZavrixSelector::begin() {
    if (m_pins) {
        for (uint8_t i = 0; i < m_positions; ++i)
            pinMode(m_pins[i], INPUT_PULLUP);
    }
    // On pins with none closed, the first position; on a ladder, the nearest.
    if (!m_pins)
        settleReference(m_analogPin);
    m_raw = m_pins ? 0 : kNoPoint;
    m_raw = m_current = m_reported = readPosition();
    m_since = m_lastReadMs = millis();
}

void ZavrixSelector::poll(unsigned long nowMs) {
    if (!m_pins) {
        if (nowMs - m_lastReadMs < kAnalogEveryMs)
            return;
        m_lastReadMs = nowMs;
    }
    const uint8_t now = readPosition();
    if (now != m_raw) {
        m_raw = now;
        m_since = nowMs;
    }
    if (m_raw != m_current && nowMs - m_since >= m_debounceMs)
        m_current = m_raw;
    if (m_current != m_reported && m_panel.canSendInput()) {
        m_panel.sendInput(m_index, m_current, ZW_DOWN);
        m_reported = m_current;
    }
}

uint8_t ZavrixSelector::actionName(uint8_t position, char* out, uint8_t size) const {
    return m_actions.copy(position, out, size);
}

// ---- encoder ---------------------------------------------------------------------------------

ZavrixEncoder::ZavrixEncoder(ZavrixPanel& panel, uint8_t pinA, uint8_t pinB,
                             ZavrixAction increase, ZavrixAction decrease)
    : ZavrixControl(panel, ZW_ENCODER, 2), m_pinA(pinA), m_pinB(pinB), m_increase(increase),
      m_decrease(decrease), m_phase(0), m_steps(0), m_pending(0) {}

// Where the contacts are in their Gray cycle, counted the increasing way from the detent (both
// open): 0 both open, 1 A closed, 2 both closed, 3 B closed.
uint8_t ZavrixEncoder::phase() const {
    const bool a = digitalRead(m_pinA) == LOW;
    const bool b = digitalRead(m_pinB) == LOW;
    return a ? (b ? 2 : 1) : (b ? 3 : 0);
}

void ZavrixEncoder::begin() {
    pinMode(m_pinA, INPUT_PULLUP);
    pinMode(m_pinB, INPUT_PULLUP);
    m_phase = phase();
    m_steps = 0;
}

void ZavrixEncoder::poll(unsigned long) {
    const uint8_t now = phase();
    if (now != m_phase) {
        const uint8_t forward = static_cast<uint8_t>((m_phase + 1) & 3);
        const uint8_t backward = static_cast<uint8_t>((m_phase + 3) & 3);
        // One edge each way is a step within the cycle; two at once (a read that missed one)
        // says nothing of the direction and is not counted.
        if (now == forward)
            ++m_steps;
        else if (now == backward)
            --m_steps;
        m_phase = now;
        // Back at the detent: a whole cycle is one step, anything less was bounce or a knob
        // turned a little and let back.
        if (m_phase == 0) {
            if (m_steps >= 4 && m_pending < 127)
                ++m_pending;
            else if (m_steps <= -4 && m_pending > -127)
                --m_pending;
            m_steps = 0;
        }
    }
    // Detents turned while nobody listens are not kept for later.
    if (!m_panel.connected())
        m_pending = 0;
    if (m_pending != 0 && m_panel.canSendInput()) {
        m_panel.sendInput(m_index, static_cast<uint8_t>(m_pending), ZW_DOWN);
        m_pending = 0;
    }
}

uint8_t ZavrixEncoder::actionName(uint8_t position, char* out, uint8_t size) const {
    return (position == 0 ? m_increase : m_decrease).copy(0, out, size);
}

// ---- keypad ----------------------------------------------------------------------------------

ZavrixKeypad::ZavrixKeypad(ZavrixPanel& panel, const uint8_t* rows, uint8_t rowCount,
                           const uint8_t* columns, uint8_t columnCount, ZavrixAction actions)
    : ZavrixControl(panel, ZW_KEYPAD,
                    static_cast<uint8_t>(rowCount * columnCount > 32 ? 32 : rowCount * columnCount)),
      m_rows(rows), m_columns(columns), m_rowCount(rowCount), m_columnCount(columnCount),
      m_actions(actions), m_raw(0), m_stable(0), m_sent(0), m_since(0), m_lastScanMs(0) {}

void ZavrixKeypad::begin() {
    // Rows float between scans, so two keys down at once never join two driven rows.
    for (uint8_t r = 0; r < m_rowCount; ++r)
        pinMode(m_rows[r], INPUT);
    for (uint8_t c = 0; c < m_columnCount; ++c)
        pinMode(m_columns[c], INPUT_PULLUP);
    m_raw = m_stable = m_sent = scan();
    m_since = m_lastScanMs = millis();
}

uint32_t ZavrixKeypad::scan() {
    uint32_t keys = 0;
    for (uint8_t r = 0; r < m_rowCount; ++r) {
        pinMode(m_rows[r], OUTPUT);
        digitalWrite(m_rows[r], LOW);
        // The columns' wiring takes a moment to follow the row (its capacitance against the
        // pull-ups' 30 kOhm or more).
        delayMicroseconds(5);
        for (uint8_t c = 0; c < m_columnCount; ++c) {
            const uint8_t key = static_cast<uint8_t>(r * m_columnCount + c);
            if (key < 32 && digitalRead(m_columns[c]) == LOW)
                keys |= static_cast<uint32_t>(1) << key;
        }
        pinMode(m_rows[r], INPUT);
    }
    return keys;
}

void ZavrixKeypad::poll(unsigned long nowMs) {
    if (nowMs - m_lastScanMs >= kScanEveryMs) {
        m_lastScanMs = nowMs;
        const uint32_t now = scan();
        if (now != m_raw) {
            m_raw = now;
            m_since = nowMs;
        }
        if (m_raw != m_stable && nowMs - m_since >= m_debounceMs)
            m_stable = m_raw;
    }
#if !defined(__AVR__)
    if (m_panel.sayHeldAgain()) {
        for (uint8_t key = 0; key < 32; ++key) {
            if ((m_sent >> key) & 1)
                m_panel.sendInput(m_index, key, ZW_DOWN);
        }
    }
#endif
    // One key a poll, the lowest first.
    const uint32_t changed = m_stable ^ m_sent;
    if (changed == 0 || !m_panel.canSendInput())
        return;
    uint8_t key = 0;
    while (!((changed >> key) & 1))
        ++key;
    const uint32_t bit = static_cast<uint32_t>(1) << key;
    m_panel.sendInput(m_index, key, (m_stable & bit) ? ZW_DOWN : ZW_UP);
    m_sent ^= bit;
    m_current = m_stable != 0;
}

uint8_t ZavrixKeypad::actionName(uint8_t position, char* out, uint8_t size) const {
    return m_actions.copy(position, out, size);
}

// ---- pot -------------------------------------------------------------------------------------

ZavrixPot::ZavrixPot(ZavrixPanel& panel, uint8_t analogPin, ZavrixAction increase,
                     ZavrixAction decrease, uint8_t steps)
    : ZavrixSelector(panel, analogPin, 2, increase), m_decrease(decrease),
      m_steps(steps < 1 ? 1 : steps), m_pending(0) {
    m_kind = ZW_POT;
    m_flags |= ZW_STEPS;
}

ZavrixPot::ZavrixPot(ZavrixPanel& panel, uint8_t analogPin, uint8_t count, ZavrixAction actions)
    : ZavrixSelector(panel, analogPin, count, actions), m_decrease(actions), m_steps(0),
      m_pending(0) {
    m_kind = ZW_POT;
}

void ZavrixPot::begin() {
    ZavrixSelector::begin();
    if (m_flags & ZW_STEPS) {
        // Steps are counted from where the knob stands at the start: m_raw is its point of
        // the steps + 1 that divide the travel (0 V the first, the supply the last), so the
        // whole travel is m_steps steps.
        m_raw = nearestPoint(analogRead(m_analogPin), m_steps, kNoPoint);
        m_current = m_reported = 0;
    }
}

void ZavrixPot::declared() {
    if (m_flags & ZW_STEPS)
        m_pending = 0;
    else
        m_reported = m_current;
}

void ZavrixPot::poll(unsigned long nowMs) {
    if (!(m_flags & ZW_STEPS)) {
        ZavrixSelector::poll(nowMs);
        return;
    }
    if (nowMs - m_lastReadMs >= kAnalogEveryMs) {
        m_lastReadMs = nowMs;
        const uint8_t point = nearestPoint(analogRead(m_analogPin), m_steps, m_raw);
        if (point != m_raw) {
            const int32_t pending =
                m_pending + static_cast<int32_t>(point) - static_cast<int32_t>(m_raw);
            m_pending = static_cast<int8_t>(pending > 127 ? 127 : pending < -127 ? -127 : pending);
            m_raw = point;
        }
    }
    if (!m_panel.connected())
        m_pending = 0;
    if (m_pending != 0 && m_panel.canSendInput()) {
        m_panel.sendInput(m_index, static_cast<uint8_t>(m_pending), ZW_DOWN);
        m_pending = 0;
    }
}

uint8_t ZavrixPot::actionName(uint8_t position, char* out, uint8_t size) const {
    if (m_flags & ZW_STEPS)
        return (position == 0 ? m_actions : m_decrease).copy(0, out, size);
    return m_actions.copy(position, out, size);
}

// ---- lamp ------------------------------------------------------------------------------------

ZavrixLamp::ZavrixLamp(ZavrixPanel& panel, uint8_t pin, uint8_t field, uint8_t bit)
    : ZavrixControl(panel, 0, 0), m_pin(pin), m_field(field), m_bit(bit) {
    panel.subscribe(field);
}

void ZavrixLamp::begin() {
    pinMode(m_pin, OUTPUT);
    digitalWrite(m_pin, LOW);
    m_current = 0;
}

void ZavrixLamp::poll(unsigned long) {
    const uint8_t lit =
        m_panel.connected() && ((m_panel.getLong(m_field) >> m_bit) & 1) ? 1 : 0;
    if (lit == m_current)
        return;
    m_current = lit;
    digitalWrite(m_pin, lit ? HIGH : LOW);
}

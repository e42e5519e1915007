// ZavrixControls.h: switches, buttons and knobs of a panel board that press the simulator's
// controls, and lamps that follow a bit of a field, each one line in a sketch and run by the
// panel's poll(). Included by ZavrixPanel.h.
//
// Contacts close to ground: the pins get their internal pull-ups, a closed contact reads LOW.
// Buttons, switches and keys are debounced: a change counts once it has held for 5 ms
// (setDebounce() sets it per control).
//
// Each action is a callback name of the simulator's key file (or key:MODS+KEY). A name given
// as a plain "text" takes RAM; on an AVR board keep it in flash instead:
//     const char kGearUp[] PROGMEM = "SimLandingGearUp";
//     ZavrixSwitch gear(panel, 7, ZAVRIX_FLASH(kGearUp), ZAVRIX_FLASH(kGearDown));
// A keypad's and a selector's actions are one text, the names separated by spaces.
#ifndef ZAVRIX_CONTROLS_H
#define ZAVRIX_CONTROLS_H

#include <Arduino.h>

class ZavrixPanel;

// A name in flash (PROGMEM) as a control's action.
#define ZAVRIX_FLASH(name) (reinterpret_cast<const __FlashStringHelper*>(name))

// One action's name, or a list of them separated by spaces, in RAM or in flash.
class ZavrixAction {
public:
    ZavrixAction(const char* text) : m_text(text), m_flash(false) {}
    ZavrixAction(const __FlashStringHelper* text)
        : m_text(reinterpret_cast<const char*>(text)), m_flash(true) {}
    // The word-th name (0: the first) into out, at most size - 1 characters and a NUL; its
    // length, 0 when the list has no such word.
    uint8_t copy(uint8_t word, char* out, uint8_t size) const;

private:
    char at(uint16_t i) const;
    const char* m_text;
    bool m_flash;
};

class ZavrixControl {
public:
    // Not pressed to its position when the board connects or the simulator starts.
    void noSync() { m_flags |= ZW_NO_SYNC; }
    void setDebounce(uint8_t ms) { m_debounceMs = ms; }
    // The position now (a switch, a selector), 1 while a button is down.
    uint8_t position() const { return m_current; }

protected:
    // positions: the control's actions; 0 for a lamp, which the server is not told of.
    ZavrixControl(ZavrixPanel& panel, uint8_t kind, uint8_t positions);
    virtual void begin() = 0;
    virtual void poll(unsigned long nowMs) = 0;
    // The controls were just declared (with their positions now): the server knows where the
    // switches stand and holds nothing, so a button or key still down is said again.
    virtual void declared() { m_reported = m_current; }
    // The name of one position's action.
    virtual uint8_t actionName(uint8_t position, char* out, uint8_t size) const = 0;

    ZavrixPanel& m_panel;
    ZavrixControl* m_next;
    uint8_t m_index;
    uint8_t m_kind;
    uint8_t m_flags;
    uint8_t m_positions;
    uint8_t m_current;
    uint8_t m_reported;
    uint8_t m_debounceMs;

    friend class ZavrixPanel;
};

// A contact to ground on one pin, debounced.
struct ZavrixContact {
    uint8_t pin;
    uint8_t raw;
    uint8_t stable;
    unsigned long since;
    void begin(uint8_t number);
    // True when the debounced state changed.
    bool update(unsigned long nowMs, uint8_t debounceMs);
};

// Momentary: its action is held while the button is down.
class ZavrixButton : public ZavrixControl {
public:
    ZavrixButton(ZavrixPanel& panel, uint8_t pin, ZavrixAction action);
    bool pressed() const { return m_current != 0; }

protected:
    void begin();
    void declared() { m_reported = 0; }
    void poll(unsigned long nowMs);
    uint8_t actionName(uint8_t position, char* out, uint8_t size) const;

private:
    ZavrixContact m_contact;
    ZavrixAction m_action;
};

// Two positions: the first action when the contact is open, the second when it is closed. With
// one action, a toggle: that action is pressed at every change.
class ZavrixSwitch : public ZavrixControl {
public:
    ZavrixSwitch(ZavrixPanel& panel, uint8_t pin, ZavrixAction open, ZavrixAction closed);
    ZavrixSwitch(ZavrixPanel& panel, uint8_t pin, ZavrixAction toggle);
    bool closed() const { return m_contact.stable != 0; }

protected:
    void begin();
    void poll(unsigned long nowMs);
    uint8_t actionName(uint8_t position, char* out, uint8_t size) const;

private:
    ZavrixContact m_contact;
    ZavrixAction m_open;
    ZavrixAction m_closed;
};

// Three positions on two pins: first (pinA closed), middle (neither), last (pinB closed).
class ZavrixSwitch3 : public ZavrixControl {
public:
    ZavrixSwitch3(ZavrixPanel& panel, uint8_t pinA, uint8_t pinB, ZavrixAction first,
                  ZavrixAction middle, ZavrixAction last);

protected:
    void begin();
    void poll(unsigned long nowMs);
    uint8_t actionName(uint8_t position, char* out, uint8_t size) const;

private:
    ZavrixContact m_a;
    ZavrixContact m_b;
    ZavrixAction m_first;
    ZavrixAction m_middle;
    ZavrixAction m_last;
};

// N positions: on N pins (the position is the pin that is closed; between two, the last one
// stays), or a resistor ladder on one analog pin (equal steps from 0 V, position 0, to the
// supply, the last; a reading is taken for another position only a quarter step past the
// midpoint, so noise on a boundary never steps back and forth). actions: N names separated by
// spaces. On a ladder, begin() first waits for the ADC's reference to settle after power-up
// (once for all the analog controls, a few ms, at most 20), so the position declared is where
// the knob stands.
class ZavrixSelector : public ZavrixControl {
public:
    ZavrixSelector(ZavrixPanel& panel, const uint8_t* pins, uint8_t count, ZavrixAction actions);
    ZavrixSelector(ZavrixPanel& panel, uint8_t analogPin, uint8_t count, ZavrixAction actions);

protected:
    void begin();
    void poll(unsigned long nowMs);
    uint8_t actionName(uint8_t position, char* out, uint8_t size) const;
    uint8_t readPosition();

    const uint8_t* m_pins;
    uint8_t m_analogPin;
    ZavrixAction m_actions;
    uint8_t m_raw;
    unsigned long m_since;
    unsigned long m_lastReadMs;
};

// A quadrature knob: one action per detent (a full cycle of four edges), the first turning
// from pinA's side (A closes before B), the second the other way. Decoded by its state
// sequence, so a bouncing contact only steps back and forth within a cycle and counts nothing.
// Detents turned faster than the line carries them add up and go in one input.
class ZavrixEncoder : public ZavrixControl {
public:
    ZavrixEncoder(ZavrixPanel& panel, uint8_t pinA, uint8_t pinB, ZavrixAction increase,
                  ZavrixAction decrease);

protected:
    void begin();
    void poll(unsigned long nowMs);
    void declared() { m_pending = 0; }
    uint8_t actionName(uint8_t position, char* out, uint8_t size) const;
    uint8_t phase() const;

private:
    uint8_t m_pinA;
    uint8_t m_pinB;
    ZavrixAction m_increase;
    ZavrixAction m_decrease;
    uint8_t m_phase;
    int8_t m_steps;
    int8_t m_pending;
};

// A matrix of keys: rows driven low one at a time, columns read with their pull-ups. Key
// r * columns + c is actions' word r * columns + c; each is held while down. At most 32 keys.
class ZavrixKeypad : public ZavrixControl {
public:
    ZavrixKeypad(ZavrixPanel& panel, const uint8_t* rows, uint8_t rowCount, const uint8_t* columns,
                 uint8_t columnCount, ZavrixAction actions);
    bool down(uint8_t key) const { return (m_stable >> key) & 1; }

protected:
    void begin();
    void declared() { m_sent = 0; }
    void poll(unsigned long nowMs);
    uint8_t actionName(uint8_t position, char* out, uint8_t size) const;

private:
    uint32_t scan();
    const uint8_t* m_rows;
    const uint8_t* m_columns;
    uint8_t m_rowCount;
    uint8_t m_columnCount;
    ZavrixAction m_actions;
    uint32_t m_raw;
    uint32_t m_stable;
    uint32_t m_sent;
    unsigned long m_since;
    unsigned long m_lastScanMs;
};

// An analog knob (a potentiometer between ground and the supply): as steps, increase and
// decrease pressed as it turns (steps over its whole travel: turned from one end to the other,
// steps presses, with a quarter step of hysteresis); or as detents, one of count positions,
// like a selector on a ladder.
class ZavrixPot : public ZavrixSelector {
public:
    ZavrixPot(ZavrixPanel& panel, uint8_t analogPin, ZavrixAction increase, ZavrixAction decrease,
              uint8_t steps = 32);
    ZavrixPot(ZavrixPanel& panel, uint8_t analogPin, uint8_t count, ZavrixAction actions);

protected:
    void begin();
    void poll(unsigned long nowMs);
    void declared();
    uint8_t actionName(uint8_t position, char* out, uint8_t size) const;

private:
    ZavrixAction m_decrease;
    uint8_t m_steps;
    int8_t m_pending;
};

// A lamp on a pin that follows one bit of a field (LightBits, LightBits2, ...): HIGH while the
// bit is set and the server is heard from.
class ZavrixLamp : public ZavrixControl {
public:
    ZavrixLamp(ZavrixPanel& panel, uint8_t pin, uint8_t field, uint8_t bit);
    bool lit() const { return m_current != 0; }

protected:
    void begin();
    void poll(unsigned long nowMs);
    uint8_t actionName(uint8_t, char*, uint8_t) const { return 0; }

private:
    uint8_t m_pin;
    uint8_t m_field;
    uint8_t m_bit;
};

#endif

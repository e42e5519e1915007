// ZavrixPanel: a cockpit panel fed by Zavrix Data Server, over any Arduino Stream (USB serial)
// or UDP (an ESP32's WiFiUDP). The board names the values it wants; the server sends each at
// once and then only when it changes, as exact bytes (floats as floats, no decimal text).
// Over UDP the server's answer to the hello carries a token that every later datagram starts
// with: it shows the server that the board receives where it sends from.
//
// No heap: everything lives in the object. ZAVRIX_MAX_VALUES (default 12) sets how many values
// one board follows; each costs 12 bytes of RAM.
//
// The other way, the board's switches, buttons and knobs press the simulator's controls: each
// is one line (ZavrixButton, ZavrixSwitch, ZavrixSwitch3, ZavrixSelector, ZavrixEncoder,
// ZavrixKeypad, ZavrixPot in ZavrixControls.h), read by poll(). After its hello the board tells
// the server its controls and their actions; the server resolves each action through the
// simulator's key file. Contacts close to ground (internal pull-ups: closed reads LOW).
#ifndef ZAVRIX_PANEL_H
#define ZAVRIX_PANEL_H

#include <Arduino.h>
#include <IPAddress.h>
#include <Stream.h>
#include <Udp.h>

#include "ZavrixFields.h"
#include "ZavrixWire.h"

class ZavrixControl;

// Where the core has mDNS (the ESP32's ESPmDNS), a Wi-Fi board can find the server itself.
#if defined(__has_include)
#if __has_include(<ESPmDNS.h>)
#define ZAVRIX_PANEL_MDNS 1
#endif
#endif

#ifndef ZAVRIX_MAX_VALUES
#define ZAVRIX_MAX_VALUES 12
#endif

class ZavrixPanel {
public:
    // part of a value: the whole field. Otherwise an array slot (0..40) or a DED/PFL line (0..4).
    static const uint8_t WHOLE = 0xFF;
    // Called for every value the server sends: bytes is 4 bytes little-endian for a single, a
    // long or a slot, 26 for a text line, 130 for a whole text; length 0 means the simulator's
    // model lacks the value.
    typedef void (*ChangeHandler)(uint8_t field, uint8_t part, const uint8_t* bytes,
                                  uint8_t length);

    // A board on a serial line (Serial after Serial.begin(115200)). name: up to 32 characters.
    ZavrixPanel(Stream& serial, const char* name);
    // A board on Wi-Fi: the server's address and its --panel-listen port.
    ZavrixPanel(UDP& udp, const IPAddress& server, uint16_t port, const char* name);
#if defined(ZAVRIX_PANEL_MDNS)
    // A board on Wi-Fi that finds the server itself: the first one the network announces for
    // panels (_zavrix-panel._udp, which zavrix-server announces for its --panel-listen port).
    // Call MDNS.begin(name) once Wi-Fi is up. Each hello while no server answers asks the
    // network first, which takes up to 3 s; a server that goes silent is looked for again, so
    // the board follows one that restarts elsewhere.
    ZavrixPanel(UDP& udp, const char* name);
#endif

    // Follow a value: a change smaller than deadband is not sent (0: every change), at most
    // maxHz times a second (0: as often as it changes). False when ZAVRIX_MAX_VALUES are taken.
    bool subscribe(uint8_t field, float deadband = 0, uint8_t maxHz = 0);
    bool subscribePart(uint8_t field, uint8_t part, float deadband = 0, uint8_t maxHz = 0);
    void onChange(ChangeHandler handler) { m_handler = handler; }

    // Wi-Fi boards sign their inputs with the key the server has in --panel-key-file: 64
    // hexadecimal digits. Not on AVR boards (they are on a cable, which the server trusts).
    // False when the text is not a key.
    bool setKey(const char* hexKey);

    // Says hello and sends the subscription and the controls. Call once in setup(), after
    // subscribe(); it also sets up the controls' pins.
    void begin();
    // Reads what arrived and keeps the link alive. Call in every loop(); it never blocks.
    void poll();

    // True while the server is heard from (it sends at least once a second).
    bool connected() const;
    // Whether the value has arrived and the model has it.
    bool present(uint8_t field, uint8_t part = WHOLE) const;
    int32_t getLong(uint8_t field, uint8_t part = WHOLE) const;
    float getSingle(uint8_t field, uint8_t part = WHOLE) const;
    // 0 OF, 1 BMS2, 2 AF; 0xFF before the server said.
    uint8_t model() const { return m_model; }
    bool simulatorRunning() const { return m_simRunning; }

    // For the controls: whether an input of this control can go out now without waiting for
    // the line, and sending it.
    bool canSendInput() const;
    void sendInput(uint8_t control, uint8_t value, uint8_t state);
    void add(ZavrixControl* control);
#if !defined(__AVR__)
    // Over UDP, true for the one poll() every ZW_HELD_AGAIN_MS in which buttons and keys held
    // down say so again: a datagram with their "up" may be lost, and the server lets go of a
    // key that is not said down again within a second.
    bool sayHeldAgain() const { return m_sayHeldAgain; }
#endif

private:
    struct Value {
        uint8_t field;
        uint8_t part;
        uint8_t maxHz;
        uint8_t present;
        float deadband;
        uint8_t bytes[4];
    };
    static const uint8_t kMaxPayload = 240;

    const Value* find(uint8_t field, uint8_t part) const;
    // One datagram over UDP (starting with the token once there is one), or bytes on the line.
    void beginSend();
    void writeMessage(uint8_t type, const uint8_t* payload, uint8_t length);
    void endSend();
    void writeHello();
    void writeSubscription();
    void feed(uint8_t byte);
    void scan();
    void handle(uint8_t type, const uint8_t* payload, uint8_t length);
    void writeControls();
    void hello();
    void initKey();
#if defined(ZAVRIX_PANEL_MDNS)
    bool findServer();
#endif

    Stream* m_stream;
    UDP* m_udp;
    IPAddress m_server;
    uint16_t m_port;
    const char* m_name;
    ChangeHandler m_handler;
    Value m_values[ZAVRIX_MAX_VALUES];
    uint8_t m_count;
    uint8_t m_model;
    bool m_simRunning;
    bool m_heard;
    unsigned long m_lastHeardMs;
    unsigned long m_lastSentMs;
    unsigned long m_lastByteMs;
    unsigned long m_lastHelloMs;
    uint8_t m_buffer[3 + kMaxPayload + 2];
    uint8_t m_length;
    uint8_t m_token[ZW_TOKEN_SIZE];
    bool m_haveToken;
    ZavrixControl* m_controls;
    uint8_t m_controlCount;
    unsigned long m_lastControlsMs;
    mutable bool m_roomKnown;
    bool m_started;
#if defined(ZAVRIX_PANEL_MDNS)
    bool m_findServer;
#endif
#if !defined(__AVR__)
    uint8_t m_key[ZW_KEY_SIZE];
    uint8_t m_nonce[ZW_NONCE_SIZE];
    bool m_sayHeldAgain;
    unsigned long m_lastHeldAgainMs;
    bool m_haveKey;
    bool m_haveNonce;
    uint32_t m_sequence;
#endif
};

#include "ZavrixControls.h"

#endif

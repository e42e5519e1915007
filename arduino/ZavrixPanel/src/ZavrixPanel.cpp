#include "ZavrixPanel.h"

#include <string.h>

#if !defined(__AVR__)
#include "ZavrixSha256.h"
#endif
#if defined(ZAVRIX_PANEL_MDNS)
#include <ESPmDNS.h>
#endif

namespace {

// The wire's constants are ZavrixWire.h's, generated from the server's own definitions.
const uint8_t kStart = ZW_START;
const uint8_t kHello = ZW_HELLO;
const uint8_t kSubscribe = ZW_SUBSCRIBE;
const uint8_t kBoardHeartbeat = ZW_BOARD_HEARTBEAT;
const uint8_t kToken = ZW_TOKEN;
const uint8_t kModel = ZW_MODEL;
const uint8_t kValues = ZW_VALUES;
const uint8_t kHeartbeat = ZW_HEARTBEAT;
const uint8_t kError = ZW_ERROR;
// Error code: the server does not know this board (it restarted, or forgot it, or the token is
// not its own): say hello again.
const uint8_t kHelloFirst = ZW_ERROR_HELLO_FIRST;
const uint8_t kVersion = ZW_VERSION;
const uint8_t kTokenSize = ZW_TOKEN_SIZE;
// A UDP datagram with the controls is closed past this many bytes and the next one begun.
const uint16_t kControlsPerDatagram = 1000;
// The controls are told again at most this often when the server cannot place an input.
const unsigned long kControlsAgainMs = 1000;
// The server sends once a second; three missed mean it is gone (or restarted).
const unsigned long kSilentMs = 2500;
const unsigned long kKeepAliveMs = 1000;
const unsigned long kRehelloMs = 3000;
// A message start still waiting for its bytes this long after the last byte was torn.
const unsigned long kTornMs = 100;

// CRC-16/CCITT-FALSE, as the server checks it.
uint16_t crcAdd(uint16_t crc, uint8_t byte) {
    // Takes one byte, top bit first, so callers can chain pieces that do not lie together in
    // memory. They supply the start value 0xFFFF themselves.
    crc ^= static_cast<uint16_t>(byte) << 8;
    for (uint8_t bit = 0; bit < 8; ++bit)
        crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                             : static_cast<uint16_t>(crc << 1);
    return crc;
}

} // namespace

ZavrixPanel::ZavrixPanel(Stream& serial, const char* name)
    : m_stream(&serial), m_udp(0), m_port(0), m_name(name), m_handler(0), m_count(0),
      m_model(0xFF), m_simRunning(false), m_heard(false), m_lastHeardMs(0), m_lastSentMs(0),
      m_lastByteMs(0), m_lastHelloMs(0), m_length(0), m_haveToken(false), m_controls(0),
      m_controlCount(0), m_lastControlsMs(0), m_roomKnown(false), m_started(false) {
    initKey();
}

ZavrixPanel::ZavrixPanel(UDP& udp, const IPAddress& server, uint16_t port, const char* name)
    : m_stream(0), m_udp(&udp), m_server(server), m_port(port), m_name(name), m_handler(0),
      m_count(0), m_model(0xFF), m_simRunning(false), m_heard(false), m_lastHeardMs(0),
      m_lastSentMs(0), m_lastByteMs(0), m_lastHelloMs(0), m_length(0), m_haveToken(false),
      m_controls(0), m_controlCount(0), m_lastControlsMs(0), m_roomKnown(false),
      m_started(false) {
    initKey();
}

#if defined(ZAVRIX_PANEL_MDNS)
ZavrixPanel::ZavrixPanel(UDP& udp, const char* name)
    : m_stream(0), m_udp(&udp), m_port(0), m_name(name), m_handler(0), m_count(0),
      m_model(0xFF), m_simRunning(false), m_heard(false), m_lastHeardMs(0), m_lastSentMs(0),
      m_lastByteMs(0), m_lastHelloMs(0), m_length(0), m_haveToken(false), m_controls(0),
      m_controlCount(0), m_lastControlsMs(0), m_roomKnown(false), m_started(false) {
    initKey();
    m_findServer = true;
}

bool ZavrixPanel::findServer() {
    // Older ESP32 cores take the names as char*.
    char service[] = "zavrix-panel";
    char protocol[] = "udp";
    if (MDNS.queryService(service, protocol) <= 0)
        return false;
    m_server = MDNS.IP(0);
    m_port = MDNS.port(0);
    return m_port != 0;
}
#endif

void ZavrixPanel::initKey() {
#if defined(ZAVRIX_PANEL_MDNS)
    m_findServer = false;
#endif
#if !defined(__AVR__)
    m_sayHeldAgain = false;
    m_lastHeldAgainMs = 0;
    m_haveKey = false;
    m_haveNonce = false;
    m_sequence = 0;
#endif
}

bool ZavrixPanel::setKey(const char* hexKey) {
#if defined(__AVR__)
    (void)hexKey;
    return false;
#else
    uint8_t key[ZW_KEY_SIZE];
    for (uint8_t i = 0; i < 2 * ZW_KEY_SIZE; ++i) {
        const char c = hexKey ? hexKey[i] : 0;
        uint8_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint8_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint8_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint8_t>(c - 'A' + 10);
        else
            return false;
        if (i % 2 == 0)
            key[i / 2] = static_cast<uint8_t>(digit << 4);
        else
            key[i / 2] |= digit;
    }
    memcpy(m_key, key, sizeof m_key);
    m_haveKey = true;
    return true;
#endif
}

void ZavrixPanel::add(ZavrixControl* control) {
    // In the order the sketch declares them: that order numbers them for the server.
    ZavrixControl** last = &m_controls;
    while (*last)
        last = &(*last)->m_next;
    *last = control;
    if (control->m_positions > 0)
        control->m_index = m_controlCount++;
}

void ZavrixPanel::writeControls() {
    uint8_t payload[7 + ZW_MAX_ACTION_NAME];
    uint16_t inDatagram = 0;
    for (ZavrixControl* control = m_controls; control; control = control->m_next) {
        if (control->m_positions > 0)
            control->declared();
        for (uint8_t position = 0; position < control->m_positions; ++position) {
            payload[0] = m_controlCount;
            payload[1] = control->m_index;
            payload[2] = control->m_kind;
            payload[3] = control->m_flags;
#if !defined(__AVR__)
            if (m_udp && (control->m_kind == ZW_BUTTON || control->m_kind == ZW_KEYPAD))
                payload[3] |= ZW_HELD_AGAIN;
#endif
            payload[4] = control->m_positions;
            payload[5] = control->m_current;
            payload[6] = position;
            char* name = reinterpret_cast<char*>(payload + 7);
            const uint8_t length = control->actionName(position, name, ZW_MAX_ACTION_NAME + 1);
            if (m_udp && inDatagram > kControlsPerDatagram) {
                endSend();
                beginSend();
                inDatagram = 0;
            }
            writeMessage(ZW_CONTROL, payload, static_cast<uint8_t>(7 + length));
            inDatagram = static_cast<uint16_t>(inDatagram + 12 + length);
        }
    }
    m_lastControlsMs = millis();
}

bool ZavrixPanel::canSendInput() const {
    // Until the server answers, a change waits: once it does, what still differs from what
    // the server was told goes out (a press and release meanwhile never happened for it).
    if (!connected())
        return false;
    if (m_udp)
        return true;
    // A stream that cannot say how much it takes (availableForWrite() always 0) is written to
    // as it is.
    const int room = m_stream->availableForWrite();
    if (room > 0)
        m_roomKnown = true;
    return !m_roomKnown || room >= 3 + 5;
}

void ZavrixPanel::sendInput(uint8_t control, uint8_t value, uint8_t state) {
    uint8_t payload[3 + 4 + ZW_MAC_SIZE];
    payload[0] = control;
    payload[1] = value;
    payload[2] = state;
    uint8_t length = 3;
#if !defined(__AVR__)
    if (m_udp && m_haveKey && m_haveNonce) {
        ++m_sequence;
        for (uint8_t i = 0; i < 4; ++i)
            payload[3 + i] = static_cast<uint8_t>(m_sequence >> (8 * i));
        uint8_t message[ZW_NONCE_SIZE + 7];
        memcpy(message, m_nonce, ZW_NONCE_SIZE);
        memcpy(message + ZW_NONCE_SIZE, payload, 7);
        uint8_t mac[32];
        zavrixHmacSha256(m_key, sizeof m_key, message, sizeof message, mac);
        memcpy(payload + 7, mac, ZW_MAC_SIZE);
        length = static_cast<uint8_t>(7 + ZW_MAC_SIZE);
    }
#endif
    beginSend();
    writeMessage(ZW_INPUT, payload, length);
    endSend();
}

bool ZavrixPanel::subscribe(uint8_t field, float deadband, uint8_t maxHz) {
    return subscribePart(field, WHOLE, deadband, maxHz);
}

bool ZavrixPanel::subscribePart(uint8_t field, uint8_t part, float deadband, uint8_t maxHz) {
    // Named twice (two lamps on one field): followed once.
    if (find(field, part))
        return true;
    if (m_count >= ZAVRIX_MAX_VALUES)
        return false;
    Value& value = m_values[m_count++];
    value.field = field;
    value.part = part;
    value.maxHz = maxHz;
    value.present = 0;
    value.deadband = deadband;
    memset(value.bytes, 0, sizeof value.bytes);
    return true;
}

void ZavrixPanel::beginSend() {
    if (!m_udp)
        return;
    m_udp->beginPacket(m_server, m_port);
    if (m_haveToken)
        writeMessage(kToken, m_token, kTokenSize);
}

void ZavrixPanel::writeMessage(uint8_t type, const uint8_t* payload, uint8_t length) {
    uint8_t head[3] = {kStart, type, length};
    uint16_t crc = 0xFFFF;
    crc = crcAdd(crc, type);
    crc = crcAdd(crc, length);
    for (uint8_t i = 0; i < length; ++i)
        crc = crcAdd(crc, payload[i]);
    uint8_t check[2] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)};
    Print& out = m_udp ? static_cast<Print&>(*m_udp) : static_cast<Print&>(*m_stream);
    out.write(head, 3);
    out.write(payload, length);
    out.write(check, 2);
}

void ZavrixPanel::endSend() {
    if (m_udp)
        m_udp->endPacket();
    m_lastSentMs = millis();
}

void ZavrixPanel::writeHello() {
    uint8_t payload[33];
    payload[0] = kVersion;
    uint8_t length = 1;
    for (const char* c = m_name; c && *c && length < sizeof payload; ++c)
        payload[length++] = static_cast<uint8_t>(*c);
    writeMessage(kHello, payload, length);
    m_lastHelloMs = millis();
}

void ZavrixPanel::writeSubscription() {
    // 7 bytes a value: field, part, maxHz, deadband (float, little-endian as on every board
    // this library runs on).
    uint8_t payload[ZAVRIX_MAX_VALUES * 7];
    for (uint8_t i = 0; i < m_count; ++i) {
        uint8_t* entry = payload + 7 * i;
        entry[0] = m_values[i].field;
        entry[1] = m_values[i].part;
        entry[2] = m_values[i].maxHz;
        memcpy(entry + 3, &m_values[i].deadband, 4);
    }
    writeMessage(kSubscribe, payload, static_cast<uint8_t>(7 * m_count));
}

void ZavrixPanel::begin() {
    if (!m_started) {
        m_started = true;
        for (ZavrixControl* control = m_controls; control; control = control->m_next)
            control->begin();
    }
    hello();
}

void ZavrixPanel::hello() {
#if defined(ZAVRIX_PANEL_MDNS)
    // No server answers: ask the network where one is (again, if the last one went silent).
    if (m_findServer && !findServer()) {
        m_lastHelloMs = millis();
        return;
    }
#endif
    // Over UDP the hello alone: the subscription and the controls follow with the token of its
    // answer.
    m_haveToken = false;
    beginSend();
    writeHello();
    if (!m_udp) {
        writeSubscription();
        writeControls();
    }
    endSend();
}

void ZavrixPanel::poll() {
    if (m_udp) {
        while (m_udp->parsePacket() > 0) {
            int byte;
            while ((byte = m_udp->read()) >= 0)
                feed(static_cast<uint8_t>(byte));
            // A datagram holds whole messages: what is left was torn.
            while (m_length > 0) {
                memmove(m_buffer, m_buffer + 1, --m_length);
                scan();
            }
        }
    } else {
        while (m_stream->available() > 0)
            feed(static_cast<uint8_t>(m_stream->read()));
        // Read after the bytes: a time taken before them could be older than the last byte,
        // and the difference would wrap around to "long ago".
        if (m_length > 0 && millis() - m_lastByteMs > kTornMs) {
            memmove(m_buffer, m_buffer + 1, --m_length);
            scan();
        }
    }
    const unsigned long now = millis();
    // The server restarted or reopened the port: it knows nothing of this board any more.
    if (!connected() && now - m_lastHelloMs >= kRehelloMs) {
        hello();
    } else if (now - m_lastSentMs >= kKeepAliveMs) {
        // Over UDP the subscription itself is the keep-alive (once the hello was answered).
        if (m_udp) {
            if (m_haveToken) {
                beginSend();
                writeSubscription();
                endSend();
            }
        } else {
            beginSend();
            writeMessage(kBoardHeartbeat, 0, 0);
            endSend();
        }
    }
    const unsigned long controlsNow = millis();
#if !defined(__AVR__)
    m_sayHeldAgain = m_udp && connected() && controlsNow - m_lastHeldAgainMs >= ZW_HELD_AGAIN_MS;
    if (m_sayHeldAgain)
        m_lastHeldAgainMs = controlsNow;
#endif
    for (ZavrixControl* control = m_controls; control; control = control->m_next)
        control->poll(controlsNow);
}

void ZavrixPanel::feed(uint8_t byte) {
    m_lastByteMs = millis();
    // Noise between messages is dropped here, so a buffer in use begins with a start byte.
    if (m_length == 0 && byte != kStart)
        return;
    // There is room: scan() leaves at most an unfinished message, and the longest whole one is 3 +
    // 240 + 2 = 245 bytes, the size of the buffer.
    m_buffer[m_length++] = byte;
    scan();
}

// Takes every whole message at the front of the buffer; on a bad length or check, looks for
// the next start byte after the one that failed.
void ZavrixPanel::scan() {
    for (;;) {
        uint8_t skip = 0;
        while (skip < m_length && m_buffer[skip] != kStart)
            ++skip;
        if (skip > 0) {
            m_length = static_cast<uint8_t>(m_length - skip);
            memmove(m_buffer, m_buffer + skip, m_length);
        }
        if (m_length < 3)
            return;
        const uint8_t payloadLength = m_buffer[2];
        // Without this limit, a damaged length could make the scan wait for more bytes than the
        // buffer holds.
        if (payloadLength > kMaxPayload) {
            memmove(m_buffer, m_buffer + 1, --m_length);
            continue;
        }
        const uint16_t total = static_cast<uint16_t>(payloadLength) + 5;
        if (m_length < total)
            return;
        uint16_t crc = 0xFFFF;
        // Covers type, length and payload. A payload of 2 gives a total of 7, so indexes 1 to 4
        // are summed and 5 and 6 hold the check.
        for (uint16_t i = 1; i < total - 2; ++i)
            crc = crcAdd(crc, m_buffer[i]);
        const uint16_t check =
            static_cast<uint16_t>(m_buffer[total - 2] | (m_buffer[total - 1] << 8));
        if (crc != check) {
            memmove(m_buffer, m_buffer + 1, --m_length);
            continue;
        }
        // The payload still lies in m_buffer, so the message is removed after this call. A change
        // handler must copy what it keeps and must not call poll(), which would scan the same
        // message again.
        handle(m_buffer[1], m_buffer + 3, payloadLength);
        m_length = static_cast<uint8_t>(m_length - total);
        memmove(m_buffer, m_buffer + total, m_length);
    }
}

void ZavrixPanel::handle(uint8_t type, const uint8_t* payload, uint8_t length) {
    m_heard = true;
    m_lastHeardMs = millis();
    if ((type == kModel || type == kHeartbeat) && length >= 2) {
        m_model = payload[0];
        m_simRunning = (payload[1] & 1) != 0;
        if (m_udp && type == kModel && length >= 2 + kTokenSize) {
            // The answer to the hello: hello again and the subscription, with its token.
            memcpy(m_token, payload + 2, kTokenSize);
            m_haveToken = true;
            beginSend();
            writeHello();
            writeSubscription();
            writeControls();
            endSend();
        }
    } else if (type == ZW_SESSION && length >= ZW_NONCE_SIZE) {
#if !defined(__AVR__)
        memcpy(m_nonce, payload, ZW_NONCE_SIZE);
        m_haveNonce = true;
        m_sequence = 0;
#endif
    } else if (type == kError && length >= 1 && payload[0] == ZW_ERROR_UNKNOWN_CONTROL) {
        // The server lost the controls (a datagram that did not arrive): tell them again.
        if (millis() - m_lastControlsMs >= kControlsAgainMs) {
            beginSend();
            writeControls();
            endSend();
        }
    } else if (type == kError && length >= 1 && payload[0] == kHelloFirst && m_udp) {
        hello();
    } else if (type == kValues) {
        uint8_t at = 0;
        while (length - at >= 3) {
            const uint8_t field = payload[at];
            const uint8_t part = payload[at + 1];
            const uint8_t size = payload[at + 2];
            if (length - at - 3 < size)
                return;
            const uint8_t* bytes = payload + at + 3;
            for (uint8_t i = 0; i < m_count; ++i) {
                Value& value = m_values[i];
                if (value.field != field || value.part != part)
                    continue;
                value.present = size > 0;
                if (size == 4)
                    memcpy(value.bytes, bytes, 4);
            }
            if (m_handler)
                m_handler(field, part, bytes, size);
            at = static_cast<uint8_t>(at + 3 + size);
        }
    }
}

bool ZavrixPanel::connected() const {
    // Without m_heard, the zero in m_lastHeardMs would look like a recent message just after
    // power-up.
    return m_heard && millis() - m_lastHeardMs < kSilentMs;
}

const ZavrixPanel::Value* ZavrixPanel::find(uint8_t field, uint8_t part) const {
    for (uint8_t i = 0; i < m_count; ++i) {
        if (m_values[i].field == field && m_values[i].part == part)
            return &m_values[i];
    }
    return 0;
}

bool ZavrixPanel::present(uint8_t field, uint8_t part) const {
    const Value* value = find(field, part);
    return value && value->present;
}

int32_t ZavrixPanel::getLong(uint8_t field, uint8_t part) const {
    const Value* value = find(field, part);
    if (!value)
        return 0;
    // Widened before shifting because int has 16 bits on some boards. Bytes 01 02 00 00 give 513.
    return static_cast<int32_t>(static_cast<uint32_t>(value->bytes[0]) |
                                static_cast<uint32_t>(value->bytes[1]) << 8 |
                                static_cast<uint32_t>(value->bytes[2]) << 16 |
                                static_cast<uint32_t>(value->bytes[3]) << 24);
}

float ZavrixPanel::getSingle(uint8_t field, uint8_t part) const {
    const Value* value = find(field, part);
    // Copies the bit pattern without converting, so it suits fields sent as floats; an unknown
    // field gives 0.
    float result = 0;
    if (value)
        memcpy(&result, value->bytes, 4);
    return result;
}

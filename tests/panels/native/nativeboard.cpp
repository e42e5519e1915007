// The host side of a natively built sketch: time, pins, WiFi and a POSIX UDP socket, and a
// main() that runs setup() and loop() as the board's core does.
#include "Arduino.h"
#include "WiFi.h"
#include "WiFiUdp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Sketch calls are mapped onto the host: output changes are logged to standard output, contacts
// are read as text commands from standard input, and UDP goes through a non-blocking loopback
// socket. Contact state moves only when digitalRead() runs, since that is what drains standard
// input. Outputs and contacts are kept apart, so a pin written HIGH does not read back as such. A
// datagram goes out through beginPacket(), write() and endPacket(); one comes in through
// parsePacket(), which fills the buffer that the read calls then consume.
WiFiClass WiFi;

namespace {
uint64_t startUs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}
// Taken during static initialisation, so micros() and millis() count from about process start, not
// from the machine's boot.
const uint64_t kStart = startUs();
int pins[64];
bool pinKnown[64];
} // namespace

unsigned long micros() {
    return static_cast<unsigned long>(startUs() - kStart);
}
unsigned long millis() {
    return static_cast<unsigned long>((startUs() - kStart) / 1000u);
}
void delay(unsigned long ms) {
    usleep(static_cast<useconds_t>(ms) * 1000u);
}
void delayMicroseconds(unsigned int us) {
    usleep(us);
}
// Modes are ignored: an input reads HIGH until its contact is closed, as if every pin had a
// pull-up.
void pinMode(uint8_t, uint8_t) {}
namespace {
// Contacts closed by the test, read from standard input ("close 15", "open 15").
bool closedPin[64];
char commandLine[64];
size_t commandLength = 0;

// Takes in whatever input is waiting, a byte at a time, and returns without blocking. A
// half-received line stays in commandLine until a later call brings its newline.
void readContacts() {
    for (;;) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (poll(&fd, 1, 0) <= 0)
            return;
        char c;
        if (read(STDIN_FILENO, &c, 1) != 1)
            return;
        if (c != '\n') {
            // Keeps the last byte for the terminator; characters past the 63rd are dropped, but
            // the line still ends at its newline.
            if (commandLength + 1 < sizeof commandLine)
                commandLine[commandLength++] = c;
            continue;
        }
        commandLine[commandLength] = 0;
        commandLength = 0;
        unsigned pin = 0;
        if (sscanf(commandLine, "close %u", &pin) == 1 && pin < 64)
            closedPin[pin] = true;
        else if (sscanf(commandLine, "open %u", &pin) == 1 && pin < 64)
            closedPin[pin] = false;
    }
}
} // namespace

int digitalRead(uint8_t pin) {
    readContacts();
    return pin < 64 && closedPin[pin] ? LOW : HIGH;
}
int analogRead(uint8_t) {
    return 0;
}
uint16_t nativeServerPort() {
    const char* port = getenv("ZAVRIX_PANEL_PORT");
    return port ? static_cast<uint16_t>(atoi(port)) : 4810;
}
void digitalWrite(uint8_t pin, uint8_t value) {
    // Only changes are logged. pinKnown lets the first write through even when it is LOW, which
    // would otherwise match the zeroed pins array.
    if (pin >= 64 || (pinKnown[pin] && pins[pin] == value))
        return;
    pinKnown[pin] = true;
    pins[pin] = value;
    printf("%lu pin %u %s\n", millis(), pin, value ? "HIGH" : "LOW");
    // Output to a pipe is buffered in blocks, so without the flush a reading process would see
    // changes late.
    fflush(stdout);
}

char* ltoa(long value, char* text, int base) {
    if (base == 10) {
        sprintf(text, "%ld", value);
        return text;
    }
    // Outside base 10 there is no minus sign: a negative value is written as its unsigned long
    // equivalent.
    return ultoa(static_cast<unsigned long>(value), text, base);
}
char* ultoa(unsigned long value, char* text, int base) {
    char digits[40];
    int n = 0;
    // Digits come out lowest first and are reversed below: 26 in base 16 gives 'a', then '1', and
    // ends as "1a". Testing after the body makes 0 yield "0".
    do {
        const int digit = static_cast<int>(value % static_cast<unsigned long>(base));
        digits[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= static_cast<unsigned long>(base);
    } while (value);
    for (int i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    text[n] = 0;
    return text;
}
char* itoa(int value, char* text, int base) {
    return ltoa(value, text, base);
}
char* utoa(unsigned int value, char* text, int base) {
    return ultoa(value, text, base);
}
char* dtostrf(double value, signed char width, unsigned char precision, char* text) {
    // A negative width pads on the right instead; width 6 and precision 2 turn 3.14159 into "
    // 3.14".
    sprintf(text, "%*.*f", width, precision, value);
    return text;
}

WiFiUDP::~WiFiUDP() {
    stop();
}
uint8_t WiFiUDP::begin(uint16_t port) {
    stop();
    m_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (m_socket < 0)
        return 0;
    // Lets parsePacket() return at once when nothing has arrived, so loop() keeps running.
    fcntl(m_socket, F_SETFL, O_NONBLOCK);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("nativeboard: bind");
        stop();
        return 0;
    }
    return 1;
}
void WiFiUDP::stop() {
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
}
int WiFiUDP::beginPacket(IPAddress ip, uint16_t port) {
    m_target = ip;
    m_targetPort = port;
    m_outLength = 0;
    return 1;
}
int WiFiUDP::beginPacket(const char*, uint16_t) {
    // Host names are not resolved; only the IPAddress overload starts a packet.
    return 0;
}
int WiFiUDP::endPacket() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    const uint32_t raw = m_target;
    // The address bytes are copied as they stand, with no htonl(), while the port is a host-order
    // number and needs htons().
    memcpy(&address.sin_addr.s_addr, &raw, 4);
    address.sin_port = htons(m_targetPort);
    const ssize_t sent = sendto(m_socket, m_out, m_outLength, 0,
                                reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Cleared whether or not the send worked, so a failed packet is dropped, not resent.
    m_outLength = 0;
    return sent >= 0 ? 1 : 0;
}
size_t WiFiUDP::write(uint8_t byte) {
    return write(&byte, 1);
}
size_t WiFiUDP::write(const uint8_t* buffer, size_t size) {
    // Bytes beyond the remaining room are left out, and the returned count tells the caller how
    // many were taken.
    const size_t room = sizeof m_out - m_outLength;
    const size_t taken = size < room ? size : room;
    memcpy(m_out + m_outLength, buffer, taken);
    m_outLength += taken;
    return taken;
}
int WiFiUDP::parsePacket() {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got =
        recvfrom(m_socket, m_in, sizeof m_in, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // No datagram, an error and an empty datagram all end here; the read position is reset too, so
    // available() gives 0.
    if (got <= 0) {
        m_inLength = m_inAt = 0;
        return 0;
    }
    // Replaces the previous datagram, including any part of it not yet read.
    m_inLength = static_cast<size_t>(got);
    m_inAt = 0;
    uint32_t raw;
    memcpy(&raw, &from.sin_addr.s_addr, 4);
    m_remoteIp = IPAddress(raw);
    m_remotePort = ntohs(from.sin_port);
    return static_cast<int>(got);
}
int WiFiUDP::available() {
    return static_cast<int>(m_inLength - m_inAt);
}
int WiFiUDP::read() {
    return m_inAt < m_inLength ? m_in[m_inAt++] : -1;
}
int WiFiUDP::read(unsigned char* buffer, size_t length) {
    size_t n = 0;
    while (n < length && m_inAt < m_inLength)
        buffer[n++] = m_in[m_inAt++];
    return static_cast<int>(n);
}
int WiFiUDP::read(char* buffer, size_t length) {
    return read(reinterpret_cast<unsigned char*>(buffer), length);
}
int WiFiUDP::peek() {
    return m_inAt < m_inLength ? m_in[m_inAt] : -1;
}

void setup();
void loop();

int main() {
    setup();
    for (;;) {
        loop();
        usleep(200); // a board's loop() spins; the host's need not burn a core
    }
}

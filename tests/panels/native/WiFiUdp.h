// Arduino's UDP interface over a POSIX datagram socket, standing in for the ESP32's WiFiUDP.
#pragma once
#include <Udp.h>

// Holds one outgoing and one incoming datagram in fixed buffers over a single socket.
// beginPacket() starts a datagram, write() appends to it and endPacket() sends it; parsePacket()
// takes in the next datagram, which the read calls then drain.
class WiFiUDP : public UDP {
public:
    ~WiFiUDP();
    uint8_t begin(uint16_t port) override;
    void stop() override;
    int beginPacket(IPAddress ip, uint16_t port) override;
    int beginPacket(const char* host, uint16_t port) override;
    int endPacket() override;
    size_t write(uint8_t byte) override;
    size_t write(const uint8_t* buffer, size_t size) override;
    int parsePacket() override;
    int available() override;
    int read() override;
    int read(unsigned char* buffer, size_t length) override;
    int read(char* buffer, size_t length) override;
    int peek() override;
    void flush() override {}
    IPAddress remoteIP() override { return m_remoteIp; }
    uint16_t remotePort() override { return m_remotePort; }

private:
    // -1 means that no socket is open; stop() puts it back, so a second stop() closes nothing.
    int m_socket = -1;
    uint8_t m_out[1500];
    size_t m_outLength = 0;
    IPAddress m_target;
    uint16_t m_targetPort = 0;
    uint8_t m_in[1500];
    size_t m_inLength = 0;
    size_t m_inAt = 0;
    IPAddress m_remoteIp;
    uint16_t m_remotePort = 0;
};

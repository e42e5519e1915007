// The ESP32 core's mDNS responder as a sketch uses it, answered by the host's Avahi daemon: a
// query browses and resolves the service as the ESP32 would ask the network.
#pragma once
#include <IPAddress.h>
#include <stdint.h>

class MDNSResponder {
public:
    bool begin(const char* hostName);
    // The number of services of the type found (IPv4 only, as the ESP32 answers), waiting at
    // most 3 s, as the ESP32's own query does.
    int queryService(const char* service, const char* protocol);
    IPAddress IP(int index);
    uint16_t port(int index);

private:
    static const int kMax = 8;
    IPAddress m_ips[kMax];
    uint16_t m_ports[kMax] = {};
    int m_count = 0;
};

extern MDNSResponder MDNS;

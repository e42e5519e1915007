// The ESP32 WiFi object as a sketch uses it; the host's network is always up.
#pragma once
#define WL_CONNECTED 3
class WiFiClass {
public:
    int begin(const char*, const char*) { return WL_CONNECTED; }
    int status() { return WL_CONNECTED; }
};
extern WiFiClass WiFi;

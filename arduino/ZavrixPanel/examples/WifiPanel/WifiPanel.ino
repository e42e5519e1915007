// WifiPanel: the LampPanel idea on an ESP32 over Wi-Fi UDP. Lamps on the pins below follow
// bits of LightBits, a gear lever on pin 15 (open UP, closed to ground DOWN) moves the
// simulator's gear, and a push button on pin 13 holds TILS as long as it is pressed (said again
// four times a second, so that a lost datagram never leaves it held for more than a second).
// Its inputs are signed with the key the server reads from its key file:
//   openssl rand -hex 32 > ~/.config/zavrix/panel.key && chmod 600 ~/.config/zavrix/panel.key
//   zavrix-server --panel-listen udp:4810 --panel-key-file ~/.config/zavrix/panel.key
// Put your network and that key below. The board finds the server itself: zavrix-server
// announces its panel port on the network (mDNS), unless it runs with --no-announce. To name
// the server instead, define SERVER_ADDRESS and SERVER_PORT.
#include <ESPmDNS.h>
#include <WiFi.h>
#include <WiFiUdp.h>
#include <ZavrixPanel.h>

// A build may set these with -D instead.
#ifndef WIFI_NETWORK
#define WIFI_NETWORK "cockpit"
#define WIFI_PASSWORD "secret"
#endif
// #define SERVER_ADDRESS 192, 168, 1, 10 // the machine running zavrix-server
#if defined(SERVER_ADDRESS) && !defined(SERVER_PORT)
#define SERVER_PORT 4810 // its --panel-listen port
#endif
#ifndef PANEL_KEY
#define PANEL_KEY "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef LOCAL_PORT
#define LOCAL_PORT 4811 // this board's own port
#endif

const uint8_t kLamps[][2] = {
    // pin, bit
    {2, 0}, {4, 1}, {5, 2}, {18, 3}, {19, 4}, {21, 5}, {22, 6}, {23, 7},
};
const uint8_t kLampCount = sizeof kLamps / sizeof kLamps[0];

WiFiUDP udp;
#ifdef SERVER_ADDRESS
ZavrixPanel panel(udp, IPAddress(SERVER_ADDRESS), SERVER_PORT, "WifiPanel");
#else
ZavrixPanel panel(udp, "WifiPanel");
#endif
ZavrixSwitch gear(panel, 15, "SimLandingGearUp", "SimLandingGearDown");
ZavrixButton tils(panel, 13, "SimICPTILS");

void setup() {
    for (uint8_t i = 0; i < kLampCount; ++i)
        pinMode(kLamps[i][0], OUTPUT);
    WiFi.begin(WIFI_NETWORK, WIFI_PASSWORD);
    while (WiFi.status() != WL_CONNECTED)
        delay(100);
    MDNS.begin("wifipanel"); // this board's own name on the network, wifipanel.local
    udp.begin(LOCAL_PORT);
    panel.subscribe(ZF_LightBits);
    panel.setKey(PANEL_KEY);
    panel.begin();
}

void loop() {
    panel.poll();
    const int32_t bits = panel.connected() ? panel.getLong(ZF_LightBits) : 0;
    for (uint8_t i = 0; i < kLampCount; ++i)
        digitalWrite(kLamps[i][0], (bits >> kLamps[i][1]) & 1 ? HIGH : LOW);
}

// LampPanel: lamps on digital pins 2 to 13 follow bits 0 to 11 of LightBits (a set bit drives
// its pin HIGH), on an Arduino Uno over USB serial at 115200 baud.
//   zavrix-server --panel serial:/dev/ttyACM0
// Pin 13 is the Uno's own LED. Without data from the server for 2.5 s the lamps go dark.
#include <ZavrixPanel.h>

// Which LightBits bit each pin shows: change it to match your panel.
const uint8_t kLamps[][2] = {
    // pin, bit
    {2, 0}, {3, 1}, {4, 2},  {5, 3},   {6, 4},   {7, 5},
    {8, 6}, {9, 7}, {10, 8}, {11, 9}, {12, 10}, {13, 11},
};
const uint8_t kLampCount = sizeof kLamps / sizeof kLamps[0];

ZavrixPanel panel(Serial, "LampPanel");

void showLamps(int32_t bits) {
    for (uint8_t i = 0; i < kLampCount; ++i)
        digitalWrite(kLamps[i][0], (bits >> kLamps[i][1]) & 1 ? HIGH : LOW);
}

void setup() {
    for (uint8_t i = 0; i < kLampCount; ++i)
        pinMode(kLamps[i][0], OUTPUT);
    Serial.begin(115200);
    panel.subscribe(ZF_LightBits);
    panel.begin();
}

void loop() {
    panel.poll();
    showLamps(panel.connected() ? panel.getLong(ZF_LightBits) : 0);
}

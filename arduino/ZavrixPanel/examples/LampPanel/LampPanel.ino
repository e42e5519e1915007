// LampPanel: lamps on digital pins 2 to 13 follow bits 0 to 11 of LightBits (a set bit drives
// its pin HIGH), on an Arduino Uno over USB serial at 115200 baud.
//   zavrix-server --panel serial:/dev/ttyACM0
// Pin 13 is the Uno's own LED. Without data from the server for 2.5 s the lamps go dark.
#include <ZavrixPanel.h>

ZavrixPanel panel(Serial, "LampPanel");
// Which LightBits bit each pin shows: change them to match your panel.
ZavrixLamp lamp2(panel, 2, ZF_LightBits, 0);
ZavrixLamp lamp3(panel, 3, ZF_LightBits, 1);
ZavrixLamp lamp4(panel, 4, ZF_LightBits, 2);
ZavrixLamp lamp5(panel, 5, ZF_LightBits, 3);
ZavrixLamp lamp6(panel, 6, ZF_LightBits, 4);
ZavrixLamp lamp7(panel, 7, ZF_LightBits, 5);
ZavrixLamp lamp8(panel, 8, ZF_LightBits, 6);
ZavrixLamp lamp9(panel, 9, ZF_LightBits, 7);
ZavrixLamp lamp10(panel, 10, ZF_LightBits, 8);
ZavrixLamp lamp11(panel, 11, ZF_LightBits, 9);
ZavrixLamp lamp12(panel, 12, ZF_LightBits, 10);
ZavrixLamp lamp13(panel, 13, ZF_LightBits, 11);

void setup() {
    Serial.begin(115200);
    panel.begin();
}

void loop() {
    panel.poll();
}

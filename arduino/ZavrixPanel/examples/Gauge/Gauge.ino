// Gauge: a PWM or air-core needle driver on pin 9 follows RPM, 0 % to 110 % over the full duty
// range (analogWrite 0 to 255), on an Arduino Uno over USB serial at 115200 baud.
//   zavrix-server --panel serial:/dev/ttyACM0
#include <ZavrixPanel.h>

const uint8_t kNeedlePin = 9;
const float kFullScale = 110.0f; // percent RPM at full duty

ZavrixPanel panel(Serial, "Gauge");

uint8_t dutyFor(float rpm) {
    if (!(rpm > 0))
        return 0; // also a NaN
    if (rpm >= kFullScale)
        return 255;
    return static_cast<uint8_t>(rpm * 255.0f / kFullScale + 0.5f);
}

void setup() {
    pinMode(kNeedlePin, OUTPUT);
    Serial.begin(115200);
    // A needle cannot show a tenth of a percent: the server sends at most 30 changes a second,
    // and settles on the exact value once the engine holds steady.
    panel.subscribe(ZF_RPM, 0.1f, 30);
    panel.begin();
}

void loop() {
    panel.poll();
    analogWrite(kNeedlePin, panel.connected() ? dutyFor(panel.getSingle(ZF_RPM)) : 0);
}

// HeadingKnob: a quadrature rotary encoder on an Arduino Uno turns the HSI's heading bug, one
// degree a detent, over USB serial at 115200 baud.
//   zavrix-server --panel serial:/dev/ttyACM0
// The encoder's A contact on pin 2, B on pin 3, its common on ground (no resistors: the pins'
// own pull-ups). Turned fast (2 ms a detent), no detent is lost or counted twice: those the
// line cannot carry at once go together in the next input.
#include <ZavrixPanel.h>

const char kIncrease[] PROGMEM = "SimHsiHdgIncBy1";
const char kDecrease[] PROGMEM = "SimHsiHdgDecBy1";

ZavrixPanel panel(Serial, "HeadingKnob");
ZavrixEncoder heading(panel, 2, 3, ZAVRIX_FLASH(kIncrease), ZAVRIX_FLASH(kDecrease));

void setup() {
    Serial.begin(115200);
    panel.begin();
}

void loop() {
    panel.poll();
}

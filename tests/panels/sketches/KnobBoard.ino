// KnobBoard: the analog and multi-position controls of the library on an Arduino Uno, for the
// emulated-board tests, over USB serial at 115200 baud.
//   pins 2..5   a four-position rotary selector, one contact to ground per position
//   A0          a five-position selector on a resistor ladder (0 V first, 5 V last)
//   A1          a knob as 16 steps over its travel
//   A2          a knob as three detents
#include <ZavrixPanel.h>

const char kHsiModes[] PROGMEM = "SimHsiIlsTcn SimHsiTcn SimHsiNav SimHsiIlsNav";
const char kCmdsModes[] PROGMEM =
    "SimCmdsModeOff SimCmdsModeStby SimCmdsModeMan SimCmdsModeSemi SimCmdsModeAuto";
const char kTrimUp[] PROGMEM = "SimTrimNoseUp";
const char kTrimDown[] PROGMEM = "SimTrimNoseDown";
const char kRanges[] PROGMEM = "SimRangeShort SimRangeMid SimRangeLong";
const uint8_t kHsiPins[] = {2, 3, 4, 5};

ZavrixPanel panel(Serial, "KnobBoard");
ZavrixSelector hsiMode(panel, kHsiPins, 4, ZAVRIX_FLASH(kHsiModes));
ZavrixSelector cmdsMode(panel, A0, 5, ZAVRIX_FLASH(kCmdsModes));
ZavrixPot trim(panel, A1, ZAVRIX_FLASH(kTrimUp), ZAVRIX_FLASH(kTrimDown), 16);
ZavrixPot range(panel, A2, 3, ZAVRIX_FLASH(kRanges));

void setup() {
    Serial.begin(115200);
    panel.begin();
}

void loop() {
    panel.poll();
}

// SwitchPanel: a landing gear lever, a three-position master arm switch, a toggle and a button
// of an Arduino Uno press the simulator's controls, over USB serial at 115200 baud.
//   zavrix-server --panel serial:/dev/ttyACM0
// Each contact closes to ground (no resistors: the pins' own pull-ups):
//   pin 4       a toggle: its action at every flip
//   pins 5, 6   the master arm switch: 5 closed ARM, neither SAFE, 6 closed SIM
//   pin 7       the gear lever: open UP, closed DOWN
//   pin 8       a push button, held as long as it is pressed
// When the board connects and when the simulator starts, the lever and the master arm switch
// press the action of the position they are in, so the cockpit matches the panel.
#include <ZavrixPanel.h>

// The actions, in flash: callback names of the simulator's key file.
const char kHook[] PROGMEM = "SimHookToggle";
const char kArm[] PROGMEM = "SimArmMasterArm";
const char kSafe[] PROGMEM = "SimSafeMasterArm";
const char kSim[] PROGMEM = "SimSimMasterArm";
const char kGearUp[] PROGMEM = "SimLandingGearUp";
const char kGearDown[] PROGMEM = "SimLandingGearDown";
const char kTils[] PROGMEM = "SimICPTILS";

ZavrixPanel panel(Serial, "SwitchPanel");
ZavrixSwitch hook(panel, 4, ZAVRIX_FLASH(kHook));
ZavrixSwitch3 masterArm(panel, 5, 6, ZAVRIX_FLASH(kArm), ZAVRIX_FLASH(kSafe), ZAVRIX_FLASH(kSim));
ZavrixSwitch gear(panel, 7, ZAVRIX_FLASH(kGearUp), ZAVRIX_FLASH(kGearDown));
ZavrixButton tils(panel, 8, ZAVRIX_FLASH(kTils));

void setup() {
    Serial.begin(115200);
    panel.begin();
}

void loop() {
    panel.poll();
}

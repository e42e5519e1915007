// IcpKeypad: a 4 x 5 matrix of push buttons on an Arduino Uno as the ICP's keys, each held in
// the simulator as long as it is pressed, over USB serial at 115200 baud.
//   zavrix-server --panel serial:/dev/ttyACM0
// Rows on pins 2 to 5, columns on pins 6 to 10; a key joins its row and its column (no
// resistors: the columns' own pull-ups). Key row * 5 + column presses the action of that place
// in the list below.
#include <ZavrixPanel.h>

const uint8_t kRows[] = {2, 3, 4, 5};
const uint8_t kColumns[] = {6, 7, 8, 9, 10};
// The keys' actions in flash, row by row, separated by spaces.
const char kKeys[] PROGMEM = "SimICPTILS SimICPALOW SimICPFAck SimICPPrevious SimICPNext "
                             "SimICPLink SimICPCrus SimICPStpt SimICPMark SimICPEnter "
                             "SimICPCom1 SimICPCom2 SimICPNav SimICPAA SimICPAG "
                             "SimICPResetDED SimICPDEDUP SimICPDEDDOWN SimICPDEDSEQ SimICPCLEAR";

ZavrixPanel panel(Serial, "IcpKeypad");
ZavrixKeypad icp(panel, kRows, 4, kColumns, 5, ZAVRIX_FLASH(kKeys));

void setup() {
    Serial.begin(115200);
    panel.begin();
}

void loop() {
    panel.poll();
}

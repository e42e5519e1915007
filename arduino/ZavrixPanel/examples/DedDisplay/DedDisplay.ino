// DedDisplay: the five DED lines on a 20x4 character LCD behind a PCF8574 I2C backpack (address
// 0x27), driven with the core's Wire library alone. A 4-line display shows lines 0 to 3, first
// 20 characters each. Arduino Uno over USB serial at 115200 baud: A4 is SDA, A5 is SCL.
//   zavrix-server --panel serial:/dev/ttyACM0
#include <Wire.h>
#include <ZavrixPanel.h>

const uint8_t kLcdAddress = 0x27;
const uint8_t kColumns = 20;
const uint8_t kRows = 4;
// PCF8574 bits of the common backpack: RS, RW, EN, backlight, then the upper four data bits.
const uint8_t kRs = 0x01;
const uint8_t kEn = 0x04;
const uint8_t kBacklight = 0x08;

ZavrixPanel panel(Serial, "DedDisplay");

void expanderWrite(uint8_t bits) {
    Wire.beginTransmission(kLcdAddress);
    Wire.write(bits | kBacklight);
    Wire.endTransmission();
}

void lcdNibble(uint8_t nibble, uint8_t mode) {
    const uint8_t bits = static_cast<uint8_t>((nibble << 4) | mode);
    expanderWrite(bits | kEn);
    delayMicroseconds(1);
    expanderWrite(bits);
    delayMicroseconds(50);
}

void lcdSend(uint8_t value, uint8_t mode) {
    lcdNibble(value >> 4, mode);
    lcdNibble(value & 0x0F, mode);
}

void lcdCommand(uint8_t command) {
    lcdSend(command, 0);
}

void lcdBegin() {
    Wire.begin();
    delay(50);
    // The HD44780's own start into 4-bit mode.
    lcdNibble(0x03, 0);
    delay(5);
    lcdNibble(0x03, 0);
    delayMicroseconds(150);
    lcdNibble(0x03, 0);
    lcdNibble(0x02, 0);
    lcdCommand(0x28); // 4-bit, 2 line groups, 5x8
    lcdCommand(0x0C); // display on, no cursor
    lcdCommand(0x06); // left to right
    lcdCommand(0x01); // clear
    delay(2);
}

void lcdLine(uint8_t row, const uint8_t* text) {
    static const uint8_t kRowStart[kRows] = {0x00, 0x40, 0x14, 0x54};
    lcdCommand(0x80 | kRowStart[row]);
    for (uint8_t i = 0; i < kColumns; ++i) {
        const uint8_t c = text ? text[i] : ' ';
        lcdSend(c >= 0x20 && c < 0x7F ? c : ' ', kRs);
    }
}

void dedChanged(uint8_t field, uint8_t part, const uint8_t* bytes, uint8_t length) {
    if (field == ZF_DEDLines && part < kRows)
        lcdLine(part, length == 26 ? bytes : 0);
}

void setup() {
    lcdBegin();
    Serial.begin(115200);
    for (uint8_t line = 0; line < kRows; ++line)
        panel.subscribePart(ZF_DEDLines, line, 0, 10);
    panel.onChange(dedChanged);
    panel.begin();
}

void loop() {
    panel.poll();
}

// Just enough of Arduino.h to build the ZavrixPanel library, the core's Print, Stream, String
// and IPAddress, and a sketch natively on Linux: the board's pins are printed, its clock is the
// process's monotonic clock.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <avr/pgmspace.h>

typedef bool boolean;
typedef uint8_t byte;
typedef unsigned int word;

#define HIGH 0x1
#define LOW 0x0
#define INPUT 0x0
#define OUTPUT 0x1
#define INPUT_PULLUP 0x2

unsigned long millis();
unsigned long micros();
void delay(unsigned long ms);
void delayMicroseconds(unsigned int us);
void pinMode(uint8_t pin, uint8_t mode);
void digitalWrite(uint8_t pin, uint8_t value);
// An input pin reads HIGH (its pull-up) until a line "close PIN" on standard input joins it to
// ground, and again after "open PIN".
int digitalRead(uint8_t pin);
int analogRead(uint8_t pin);

// The server's UDP port for a natively built WifiPanel: ZAVRIX_PANEL_PORT, as the test chose it.
uint16_t nativeServerPort();

// The AVR C library's number conversions, which the core's String uses.
char* itoa(int value, char* text, int base);
char* utoa(unsigned int value, char* text, int base);
char* ltoa(long value, char* text, int base);
char* ultoa(unsigned long value, char* text, int base);
char* dtostrf(double value, signed char width, unsigned char precision, char* text);

#ifdef __cplusplus
#include "Stream.h"
#include "WString.h"
#endif

// An Arduino Uno in simavr, at real-time speed, for the panel tests:
//   avrboard FIRMWARE.elf [COMMAND...]
// COMMANDs (as the lines below, "close 4 G", "adc 0 3750") set contacts and voltages before the
// firmware's first instruction, so that it starts with them.
// prints "pty PATH" (its UART0, for the server's --panel serial:PATH), then one line per event
// with the emulated time in milliseconds:
//   T pin N HIGH|LOW     digital pins 2 to 13
//   T pwm 9 VALUE        the duty (0..255) analogWrite() set for pin 9 (OCR1A)
//   T twi XX             a byte written to the I2C device at 0x27 (an LCD backpack)
//   T alive              once every emulated second
//   T rx XX              each byte the firmware is given (only with AVRBOARD_TRACE set)
// Lines on standard input:
//   reset                starts the firmware again on a fresh chip (as a power cycle does), on
//                        the same pty; the contacts and the analog voltages stay as they are;
//                        lines written after it play on the new chip
//   close A B, open A B  a contact between two pins (2..19, A0..A5 being 14..19) or between a
//                        pin and ground (G): an input pin reads LOW while a closed contact joins
//                        it to ground or to a pin driven LOW, else HIGH (its pull-up). Pins of
//                        contacts are not logged.
//   adc N MILLIVOLTS     the voltage on analog input N (0..5), against a 5 V supply (AVcc)
//                        as the reference; as on an Uno, the reference charges the 100 nF on
//                        AREF once the firmware selects it (its first analogRead()), so the
//                        readings of the first few milliseconds come out high
// A line may start with +MICROSECONDS: it happens that long (emulated time) after the line
// before it, or after now when nothing is waiting; so a sequence written at once (a bouncing
// contact, a knob turned fast) plays at its own pace however late it was read.

#include <avr_adc.h>
#include <avr_ioport.h>
#include <avr_twi.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_elf.h>
#include <sim_irq.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

avr_t* avr = nullptr;
int master = -1;
std::deque<std::uint8_t> input;
bool traceBytes = false;
avr_irq_t* uartInput = nullptr;
avr_irq_t* twiIrqs = nullptr;
std::uint8_t twiSelected = 0;
constexpr std::uint8_t kLcdAddress = 0x27;

// Ground in a contact.
constexpr int kGround = 0;
std::set<std::pair<int, int>> closedContacts;
bool contactPin[20] = {};
bool anyContact = false;
int drivenLevel[20];
// A command waiting for its emulated time.
struct Scheduled {
    std::uint64_t cycle;
    std::string command;
};
std::deque<Scheduled> scheduled;
// The voltages on A0..A5 in millivolts, given again to a chip after a reset.
std::uint32_t analogMillivolts[6] = {};
std::string stdinLine;

// The ADC's reference as the AREF pin holds it: 0 V at power-up, charged towards the supply
// through the chip's reference switch while ADMUX selects AVcc (REFS = 01), with a time
// constant of about a millisecond (the 100 nF an Uno has on the pin), and held while it selects
// none. simavr takes AVcc's value as the reference, so that is what follows the pin.
constexpr double kSupplyMv = 5000;
constexpr double kReferenceTauMs = 1.0;
constexpr std::uint16_t kAdmux = 0x7C;
double referenceMv = 0;
std::uint64_t referenceCycle = 0;

double nowMs() {
    return static_cast<double>(avr->cycle) * 1000.0 / avr->frequency;
}

void pinChanged(avr_irq_t*, std::uint32_t value, void* param) {
    if (contactPin[reinterpret_cast<intptr_t>(param)])
        return;
    std::printf("%.3f pin %d %s\n", nowMs(), static_cast<int>(reinterpret_cast<intptr_t>(param)),
                value ? "HIGH" : "LOW");
    std::fflush(stdout);
}

// Pin 9's duty as analogWrite() set it: OCR1A while the compare output drives the pin
// (TCCR1A's COM1A1), else 0. Read from the registers every emulated millisecond.
constexpr std::uint16_t kTccr1a = 0x80;
constexpr std::uint16_t kOcr1al = 0x88;
int lastDuty = -1;
void checkPwm() {
    const int duty = (avr->data[kTccr1a] & 0x80) ? avr->data[kOcr1al] : -1;
    if (duty != lastDuty && duty >= 0) {
        std::printf("%.3f pwm 9 %d\n", nowMs(), duty);
        std::fflush(stdout);
    }
    lastDuty = duty;
}

void uartOutput(avr_irq_t*, std::uint32_t value, void*) {
    const auto byte = static_cast<std::uint8_t>(value);
    // A full pty (nobody reading) drops the byte, as a USB serial chip does.
    [[maybe_unused]] const ssize_t written = ::write(master, &byte, 1);
}

// A write-only I2C device at 0x27 that acknowledges everything.
void twiOutput(avr_irq_t*, std::uint32_t value, void*) {
    avr_twi_msg_irq_t message;
    message.u.v = value;
    if (message.u.twi.msg & TWI_COND_STOP)
        twiSelected = 0;
    if (message.u.twi.msg & TWI_COND_START) {
        twiSelected = 0;
        if ((message.u.twi.addr >> 1) == kLcdAddress && !(message.u.twi.addr & 1)) {
            twiSelected = message.u.twi.addr;
            avr_raise_irq(twiIrqs + TWI_IRQ_INPUT, avr_twi_irq_msg(TWI_COND_ACK, twiSelected, 1));
        }
    }
    if (twiSelected && (message.u.twi.msg & TWI_COND_WRITE)) {
        avr_raise_irq(twiIrqs + TWI_IRQ_INPUT, avr_twi_irq_msg(TWI_COND_ACK, twiSelected, 1));
        std::printf("%.3f twi %02X\n", nowMs(), message.u.twi.data);
        std::fflush(stdout);
    }
}

// Uno pin to port and bit: 2..7 PD2..PD7, 8..13 PB0..PB5, 14..19 (A0..A5) PC0..PC5.
char portOf(int pin) {
    return pin < 8 ? 'D' : pin < 14 ? 'B' : 'C';
}
int bitOf(int pin) {
    return pin < 8 ? pin : pin < 14 ? pin - 8 : pin - 14;
}
// The data-space addresses of PINx (DDRx and PORTx follow it) for ports B, C and D.
std::uint16_t pinRegister(char port) {
    return port == 'B' ? 0x23 : port == 'C' ? 0x26 : 0x29;
}
bool isOutput(int pin) {
    return avr->data[pinRegister(portOf(pin)) + 1] & (1 << bitOf(pin));
}
bool drivenLow(int pin) {
    return isOutput(pin) && !(avr->data[pinRegister(portOf(pin)) + 2] & (1 << bitOf(pin)));
}

// Every input pin of a contact reads what the contacts join it to.
void settleContacts() {
    for (int pin = 2; pin < 20; ++pin) {
        if (!contactPin[pin] || isOutput(pin))
            continue;
        bool low = false;
        for (const auto& [a, b] : closedContacts) {
            const int other = a == pin ? b : b == pin ? a : -1;
            if (other == kGround || (other > 0 && drivenLow(other)))
                low = true;
        }
        const int level = low ? 0 : 1;
        // Against the pin as the chip reads it: setting a pull-up drives the pin HIGH in
        // simavr whatever was joined to it before.
        const int reads = (avr->data[pinRegister(portOf(pin))] >> bitOf(pin)) & 1;
        if (drivenLevel[pin] == level && reads == level)
            continue;
        drivenLevel[pin] = level;
        avr_raise_irq(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ(portOf(pin)), bitOf(pin)),
                      static_cast<std::uint32_t>(level));
    }
}

std::uint64_t cyclesOfUs(std::uint64_t us) {
    return us * avr->frequency / 1000000;
}

int pinNumber(const char* word) {
    if (std::strcmp(word, "G") == 0)
        return kGround;
    const int pin = std::atoi(word);
    return pin >= 2 && pin < 20 ? pin : -1;
}

// One command now; false for "reset", which the loop does itself.
void runCommand(const std::string& command) {
    char verb[16] = {};
    char first[16] = {};
    char second[16] = {};
    if (std::sscanf(command.c_str(), "%15s %15s %15s", verb, first, second) < 1)
        return;
    if (std::strcmp(verb, "close") == 0 || std::strcmp(verb, "open") == 0) {
        int a = pinNumber(first);
        int b = pinNumber(second);
        if (a < 0 || b < 0 || a == b) {
            std::fprintf(stderr, "avrboard: bad contact \"%s\"\n", command.c_str());
            return;
        }
        if (a > b)
            std::swap(a, b);
        contactPin[a] = a != kGround;
        contactPin[b] = true;
        anyContact = true;
        if (verb[0] == 'c')
            closedContacts.insert({a, b});
        else
            closedContacts.erase({a, b});
        settleContacts();
    } else if (std::strcmp(verb, "adc") == 0) {
        const int channel = std::atoi(first);
        if (channel >= 0 && channel <= 5) {
            analogMillivolts[channel] = static_cast<std::uint32_t>(std::atoi(second));
            avr_raise_irq(avr_io_getirq(avr, AVR_IOCTL_ADC_GETIRQ, ADC_IRQ_ADC0 + channel),
                          analogMillivolts[channel]);
        }
    } else {
        std::fprintf(stderr, "avrboard: unknown command \"%s\"\n", command.c_str());
    }
}

void setReference(double millivolts) {
    referenceMv = millivolts;
    // Never 0, which simavr would take for "not given" and read against 3.3 V.
    avr->avcc = avr->aref =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(millivolts)));
}

void chargeReference() {
    const std::uint64_t elapsed = avr->cycle - referenceCycle;
    referenceCycle = avr->cycle;
    if (referenceMv >= kSupplyMv || (avr->data[kAdmux] >> 6) != 1)
        return;
    const double ms = static_cast<double>(elapsed) * 1000.0 / avr->frequency;
    const double mv = kSupplyMv - (kSupplyMv - referenceMv) * std::exp(-ms / kReferenceTauMs);
    // Within a hundredth of a count of the supply: there.
    setReference(kSupplyMv - mv < kSupplyMv / 1023 / 100 ? kSupplyMv : mv);
}

void runDue() {
    while (!scheduled.empty() && scheduled.front().cycle <= avr->cycle) {
        const std::string command = scheduled.front().command;
        scheduled.pop_front();
        runCommand(command);
    }
}

void readInput() {
    std::uint8_t buffer[256];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0)
        input.insert(input.end(), buffer, buffer + got);
}

// One byte into UART0, as the line delivers them: one per byte time, whether the firmware
// reads them or not (a byte it misses is lost, as on a real line).
void pumpInput() {
    if (!input.empty()) {
        const std::uint8_t byte = input.front();
        input.pop_front();
        if (traceBytes) {
            std::printf("%.3f rx %02X\n", nowMs(), byte);
            std::fflush(stdout);
        }
        avr_raise_irq(uartInput, byte);
    }
}

// Reads what arrived on standard input; true when a line asks for a reset. Other lines are
// scheduled.
bool readCommands() {
    bool reset = false;
    for (;;) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0)
            return reset;
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0)
            return reset;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                stdinLine += buffer[i];
                continue;
            }
            std::string line = std::move(stdinLine);
            stdinLine.clear();
            if (line.rfind("reset", 0) == 0) {
                // What the old chip had still to play goes with it; the lines after this one
                // play on the new chip, from its start.
                reset = true;
                scheduled.clear();
                continue;
            }
            std::uint64_t after = 0;
            if (!line.empty() && line[0] == '+') {
                const std::size_t space = line.find(' ');
                after = cyclesOfUs(std::strtoull(line.c_str() + 1, nullptr, 10));
                line = space == std::string::npos ? std::string() : line.substr(space + 1);
            }
            const std::uint64_t base = !scheduled.empty() ? scheduled.back().cycle
                                       : reset            ? 0
                                                          : avr->cycle;
            scheduled.push_back({base + after, line});
        }
    }
}

// A fresh Uno running the firmware, wired to the pty and the loggers: at start, and again for
// a reset (power cycled: every register, pin and peripheral as after power-up).
bool startAvr(elf_firmware_t& firmware) {
    if (avr)
        avr_terminate(avr);
    avr = avr_make_mcu_by_name("atmega328p");
    if (!avr) {
        std::fprintf(stderr, "avrboard: no atmega328p in this simavr\n");
        return false;
    }
    avr_init(avr);
    firmware.frequency = 16000000;
    avr->frequency = firmware.frequency;
    avr_load_firmware(avr, &firmware);
    avr->log = LOG_NONE;
    // An Uno's supply; the reference on AREF starts discharged.
    avr->vcc = static_cast<std::uint32_t>(kSupplyMv);
    setReference(0);
    referenceCycle = 0;
    for (int channel = 0; channel < 6; ++channel)
        avr_raise_irq(avr_io_getirq(avr, AVR_IOCTL_ADC_GETIRQ, ADC_IRQ_ADC0 + channel),
                      analogMillivolts[channel]);

    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~AVR_UART_FLAG_STDIO;
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    uartInput = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            uartOutput, nullptr);

    for (int pin = 2; pin < 20; ++pin) {
        // A pin nothing joins reads HIGH, as with its pull-up (said before the pin is logged).
        drivenLevel[pin] = 1;
        avr_raise_irq(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ(portOf(pin)), bitOf(pin)), 1);
        avr_irq_register_notify(
            avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ(portOf(pin)), bitOf(pin)), pinChanged,
            reinterpret_cast<void*>(static_cast<intptr_t>(pin)));
    }

    static const char* twiNames[] = {"twi.in", "twi.out"};
    twiIrqs = avr_alloc_irq(&avr->irq_pool, 0, 2, twiNames);
    avr_connect_irq(twiIrqs + TWI_IRQ_INPUT,
                    avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_INPUT));
    avr_connect_irq(avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_OUTPUT),
                    twiIrqs + TWI_IRQ_OUTPUT);
    avr_irq_register_notify(twiIrqs + TWI_IRQ_OUTPUT, twiOutput, nullptr);

    input.clear();
    lastDuty = -1;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: avrboard FIRMWARE.elf [COMMAND...]\n");
        return 2;
    }
    elf_firmware_t firmware{};
    if (elf_read_firmware(argv[1], &firmware) != 0) {
        std::fprintf(stderr, "avrboard: cannot read %s\n", argv[1]);
        return 1;
    }
    traceBytes = std::getenv("AVRBOARD_TRACE") != nullptr;
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("avrboard: openpty");
        return 1;
    }
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::fcntl(master, F_SETFL, O_NONBLOCK);

    if (!startAvr(firmware))
        return 1;
    for (int i = 2; i < argc; ++i)
        runCommand(argv[i]);
    std::printf("pty %s\n", name);
    std::fflush(stdout);

    // Real time: every emulated millisecond, wait until the wall clock has caught up.
    auto start = std::chrono::steady_clock::now();
    std::uint64_t nextCheck = 0;
    std::uint64_t nextByte = 0;
    std::uint64_t nextSettle = 0;
    std::uint64_t nextReference = 0;
    // 10 bits a byte at 115200 baud.
    const std::uint64_t byteCycles = 16000000ull * 10 / 115200;
    for (;;) {
        const int state = avr_run(avr);
        if (state == cpu_Done || state == cpu_Crashed) {
            std::fprintf(stderr, "avrboard: the firmware stopped (%d)\n", state);
            return 1;
        }
        runDue();
        // A row driven LOW reaches the columns within a microsecond, long before the firmware
        // reads them (a digitalWrite and a digitalRead are some 100 cycles).
        if (anyContact && avr->cycle >= nextSettle) {
            nextSettle = avr->cycle + 16;
            settleContacts();
        }
        // A conversion takes 13 ADC clocks (104 us): a microsecond's steps follow the charge
        // closely enough.
        if (avr->cycle >= nextReference) {
            nextReference = avr->cycle + 16;
            chargeReference();
        }
        if (avr->cycle >= nextByte) {
            nextByte = avr->cycle + byteCycles;
            pumpInput();
        }
        if (avr->cycle < nextCheck)
            continue;
        nextCheck = avr->cycle + avr->frequency / 1000;
        readInput();
        checkPwm();
        // A line each emulated second shows the firmware is running.
        if (avr->cycle % avr->frequency < avr->frequency / 1000) {
            std::printf("%.3f alive\n", nowMs());
            std::fflush(stdout);
        }
        if (readCommands()) {
            std::printf("%.3f reset\n", nowMs());
            std::fflush(stdout);
            if (!startAvr(firmware))
                return 1;
            settleContacts();
            nextSettle = 0;
            nextReference = 0;
            start = std::chrono::steady_clock::now();
            nextCheck = 0;
            nextByte = 0;
        }
        const auto due =
            start + std::chrono::microseconds(static_cast<std::int64_t>(nowMs() * 1000.0));
        std::this_thread::sleep_until(due);
    }
}

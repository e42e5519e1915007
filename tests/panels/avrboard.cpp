// An Arduino Uno in simavr, at real-time speed, for the panel tests:
//   avrboard FIRMWARE.elf
// prints "pty PATH" (its UART0, for the server's --panel serial:PATH), then one line per event
// with the emulated time in milliseconds:
//   T pin N HIGH|LOW     digital pins 2 to 13
//   T pwm 9 VALUE        the duty (0..255) analogWrite() set for pin 9 (OCR1A)
//   T twi XX             a byte written to the I2C device at 0x27 (an LCD backpack)
//   T alive              once every emulated second
//   T rx XX              each byte the firmware is given (only with AVRBOARD_TRACE set)
// A line "reset" on standard input starts the firmware again on a fresh chip (as a power
// cycle does), on the same pty.

#include <avr_ioport.h>
#include <avr_twi.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_elf.h>
#include <sim_irq.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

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

double nowMs() {
    return static_cast<double>(avr->cycle) * 1000.0 / avr->frequency;
}

void pinChanged(avr_irq_t*, std::uint32_t value, void* param) {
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

bool resetRequested() {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0)
        return false;
    char line[64] = {};
    if (!std::fgets(line, sizeof line, stdin))
        return false;
    return std::strncmp(line, "reset", 5) == 0;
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

    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~AVR_UART_FLAG_STDIO;
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    uartInput = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            uartOutput, nullptr);

    // Uno pins 2..7 are PD2..PD7, pins 8..13 are PB0..PB5.
    for (int pin = 2; pin <= 13; ++pin) {
        const char port = pin < 8 ? 'D' : 'B';
        const int bit = pin < 8 ? pin : pin - 8;
        avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ(port), bit), pinChanged,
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: avrboard FIRMWARE.elf\n");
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
    std::printf("pty %s\n", name);
    std::fflush(stdout);

    // Real time: every emulated millisecond, wait until the wall clock has caught up.
    auto start = std::chrono::steady_clock::now();
    std::uint64_t nextCheck = 0;
    std::uint64_t nextByte = 0;
    // 10 bits a byte at 115200 baud.
    const std::uint64_t byteCycles = 16000000ull * 10 / 115200;
    for (;;) {
        const int state = avr_run(avr);
        if (state == cpu_Done || state == cpu_Crashed) {
            std::fprintf(stderr, "avrboard: the firmware stopped (%d)\n", state);
            return 1;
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
        if (resetRequested()) {
            std::printf("%.3f reset\n", nowMs());
            std::fflush(stdout);
            if (!startAvr(firmware))
                return 1;
            start = std::chrono::steady_clock::now();
            nextCheck = 0;
            nextByte = 0;
        }
        const auto due =
            start + std::chrono::microseconds(static_cast<std::int64_t>(nowMs() * 1000.0));
        std::this_thread::sleep_until(due);
    }
}

// A stand-in for the simulator in the bridge's tests and benchmark: it makes its shared-memory
// area exactly the way the simulator does (a named mapping of Wine's memory, not of a file) and
// writes values into it.
//
//   zavrix-sim-standin.exe NAME SIZE [--write OFFSET=HEX]... [--stamp OFFSET] [--record OFFSET]
//                          [--interval MS] [--after MS] [--for MS]
//
// --write puts a 32-bit value at a byte offset, --after MS milliseconds after making the area
// (at once by default). --stamp writes, every --interval ms, a counter
// (8 bytes) at OFFSET and the time of that write (8 bytes, 100 ns since 1601, the system clock)
// into a ring of 64 such times after it, at OFFSET + 8 + 8 * (counter % 64), so that a reader
// that sees several writes at once still knows when each was made. --record writes, every
// --interval ms, a record a reader can check (standinrecord.h) at OFFSET. It runs until Ctrl+C
// (SIGINT), until killed, or for --for MS milliseconds.

#include "src/ownedhandle.h"
#include "tests/standinrecord.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint64_t kStampRing = 64;

std::atomic<bool> g_stop{false};

BOOL WINAPI onControl(DWORD) {
    g_stop = true;
    return TRUE;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 3) {
        say("usage: zavrix-sim-standin.exe NAME SIZE [--write OFFSET=HEX]... [--stamp OFFSET] "
            "[--record OFFSET] [--interval MS] [--after MS] [--for MS]");
        return 2;
    }
    const std::string name = argv[1];
    const auto size = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
    std::vector<std::pair<std::size_t, std::uint32_t>> writes;
    long stampOffset = -1;
    long recordOffset = -1;
    DWORD interval = 10;
    ULONGLONG lifetime = 0;
    ULONGLONG delay = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--write") {
            const auto equals = value.find('=');
            writes.emplace_back(std::strtoul(value.substr(0, equals).c_str(), nullptr, 0),
                                std::strtoul(value.substr(equals + 1).c_str(), nullptr, 16));
        } else if (option == "--stamp") {
            stampOffset = std::strtol(value.c_str(), nullptr, 0);
        } else if (option == "--record") {
            recordOffset = std::strtol(value.c_str(), nullptr, 0);
        } else if (option == "--after") {
            delay = std::strtoull(value.c_str(), nullptr, 0);
        } else if (option == "--for") {
            lifetime = std::strtoull(value.c_str(), nullptr, 0);
        } else if (option == "--interval") {
            interval = std::strtoul(value.c_str(), nullptr, 0);
        }
    }
    SetConsoleCtrlHandler(onControl, TRUE);

    SetLastError(ERROR_SUCCESS);
    zavrix::bridge::OwnedHandle mapping(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str()));
    const DWORD created = GetLastError();
    if (!mapping) {
        say("cannot create " + name + ": error " + std::to_string(created));
        return 1;
    }
    say(created == ERROR_ALREADY_EXISTS ? "opened existing " + name : "created " + name);
    zavrix::bridge::MappedView mapped(
        MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, size));
    auto* view = static_cast<unsigned char*>(mapped.get());
    if (!view) {
        say("cannot map " + std::to_string(size) + " bytes: error " +
            std::to_string(GetLastError()));
        return 3;
    }
    const ULONGLONG firstWrite = GetTickCount64() + delay;
    while (!g_stop && GetTickCount64() < firstWrite)
        Sleep(5);
    // Said before as well as after: a test that reads the area and then finds no "writing"
    // knows that what it read came before the first write.
    say("writing");
    for (const auto& [offset, value] : writes)
        std::memcpy(view + offset, &value, sizeof value);
    say("written");

    using zavrix::bridge::test::standInRecord;
    std::uint64_t counter = 0;
    std::uint64_t records = 0;
    const ULONGLONG end = lifetime ? GetTickCount64() + lifetime : ~0ULL;
    while (!g_stop && GetTickCount64() < end) {
        if (stampOffset >= 0) {
            FILETIME now;
            GetSystemTimePreciseAsFileTime(&now);
            const std::uint64_t stamp =
                (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
            ++counter;
            // The time first, then the counter the reader waits for.
            std::memcpy(view + stampOffset + 8 + 8 * (counter % kStampRing), &stamp, sizeof stamp);
            std::atomic_thread_fence(std::memory_order_release);
            std::memcpy(view + stampOffset, &counter, sizeof counter);
        }
        if (recordOffset >= 0) {
            // In one go, as the simulator's frame does: a reader may still catch it half done.
            const auto record = standInRecord(++records);
            std::memcpy(view + recordOffset, record.data(), sizeof record);
        }
        Sleep(interval);
    }
    // Gone before the line says so: the bridge watches for the last handle.
    mapped.reset();
    mapping.reset();
    say("left");
    return 0;
}

// A Windows cockpit tool's stand-in for the mirror's tests: opens an area by name, as such a
// tool does, and prints its first SIZE bytes in hexadecimal on one line.
//
//   zavrix-area-reader.exe NAME SIZE [--wait MS]
//
// Waits up to MS milliseconds (default 10000) for the area to exist. Exit status: 0 printed,
// 1 no such area.

#include "src/ownedhandle.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: zavrix-area-reader.exe NAME SIZE [--wait MS]\n", stderr);
        return 2;
    }
    const std::string name = argv[1];
    const std::wstring wideName(name.begin(), name.end());
    const auto size = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 0));
    const ULONGLONG patience =
        argc >= 5 && std::string(argv[3]) == "--wait" ? std::strtoull(argv[4], nullptr, 0) : 10000;
    const ULONGLONG start = GetTickCount64();
    zavrix::bridge::OwnedHandle mapping;
    while (!(mapping = zavrix::bridge::OwnedHandle(
                 OpenFileMappingW(FILE_MAP_READ, FALSE, wideName.c_str())))) {
        if (GetTickCount64() - start > patience) {
            std::fputs("missing\n", stdout);
            return 1;
        }
        Sleep(20);
    }
    const zavrix::bridge::MappedView mapped(
        MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, size));
    const auto* view = static_cast<const unsigned char*>(mapped.get());
    if (!view) {
        std::fputs("missing\n", stdout);
        return 1;
    }
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        hex += digits[view[i] >> 4];
        hex += digits[view[i] & 15];
    }
    std::fputs((hex + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

#pragma once

// What only Wine offers a Windows program: the Linux file system by Linux path, and the number
// of handles open on an object in any process of the Wine session.

#include <windows.h>

#include <optional>
#include <string>

namespace zavrix::bridge {

class WineHost {
public:
    // nullopt when not running under Wine.
    static std::optional<WineHost> find();

    // The Windows path of a Linux path (which need not exist yet). Works also in a prefix
    // without a Z: drive.
    std::optional<std::wstring> windowsPath(const std::string& linuxPath) const;

    // Handles open on the object behind handle, in all processes; 0 when it cannot be asked.
    unsigned long handleCount(HANDLE handle) const;

private:
    using DosFileNameFunction = WCHAR*(CDECL*)(LPCSTR);
    using QueryObjectFunction = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);

    WineHost(DosFileNameFunction dosFileName, QueryObjectFunction queryObject)
        : m_dosFileName(dosFileName)
        , m_queryObject(queryObject) {}

    DosFileNameFunction m_dosFileName;
    QueryObjectFunction m_queryObject;
};

} // namespace zavrix::bridge

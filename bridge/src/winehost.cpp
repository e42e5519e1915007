#include "src/winehost.h"

namespace zavrix::bridge {
namespace {

// ObjectBasicInformation of NtQueryObject, as ntdll fills it.
struct ObjectBasicInformation {
    ULONG attributes;
    ACCESS_MASK grantedAccess;
    ULONG handleCount;
    ULONG pointerCount;
    // Brings the structure to 56 bytes (4 * 4 + 10 * 4), the length NtQueryObject expects for this
    // query.
    ULONG reserved[10];
};
constexpr int kObjectBasicInformation = 0;

template <typename Function> Function lookUp(const wchar_t* module, const char* name) {
    const HMODULE handle = GetModuleHandleW(module);
    return handle
               ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle, name)))
               : nullptr;
}

} // namespace

std::optional<WineHost> WineHost::find() {
    const auto dosFileName = lookUp<DosFileNameFunction>(L"kernel32.dll", "wine_get_dos_file_name");
    const auto queryObject = lookUp<QueryObjectFunction>(L"ntdll.dll", "NtQueryObject");
    if (!dosFileName || !queryObject)
        return std::nullopt;
    return WineHost(dosFileName, queryObject);
}

std::optional<std::wstring> WineHost::windowsPath(const std::string& linuxPath) const {
    WCHAR* converted = m_dosFileName(linuxPath.c_str());
    if (!converted)
        return std::nullopt;
    std::wstring path(converted);
    // Wine allocates the converted path on the process heap, so it is freed there, after the
    // wstring has taken its copy.
    HeapFree(GetProcessHeap(), 0, converted);
    return path;
}

unsigned long WineHost::handleCount(HANDLE handle) const {
    ObjectBasicInformation info{};
    if (m_queryObject(handle, kObjectBasicInformation, &info, sizeof info, nullptr) < 0)
        return 0;
    return info.handleCount;
}

} // namespace zavrix::bridge

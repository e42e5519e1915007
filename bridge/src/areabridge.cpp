#include "areabridge.h"

#include <psapi.h>

#include <cstring>
#include <cwctype>

namespace zavrix::bridge {

std::string errorText(DWORD code) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = length ? std::string(buffer, length) : std::string("unknown error");
    LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text + " (error " + std::to_string(code) + ")";
}

AreaBridge::AreaBridge(const WineHost& wine, AreaRequest request, std::string linuxPath,
                       std::wstring windowsPath, Say say)
    : m_wine(wine)
    , m_request(std::move(request))
    , m_linuxPath(std::move(linuxPath))
    , m_windowsPath(std::move(windowsPath))
    , m_objectName(m_request.name.begin(), m_request.name.end()) // names are ASCII
    , m_say(std::move(say)) {}

AreaBridge::~AreaBridge() {
    releaseName();
    unmapTarget();
    if (m_file != INVALID_HANDLE_VALUE)
        CloseHandle(m_file);
}

std::string AreaBridge::describe(const char* what, DWORD code) const {
    return m_request.name + ": " + what + " " + m_linuxPath + ": " + errorText(code);
}

bool AreaBridge::start(std::string& error) {
    // Look before touching the file: a bridge that ran earlier may have left the name backed by
    // this very file, with a simulator still writing into it.
    if (HANDLE existing = OpenFileMappingW(FILE_MAP_READ, FALSE, m_objectName.c_str()))
        return adopt(existing, error);
    if (!openFile(m_request.size, error))
        return false;
    return createName(error, Occasion::Start);
}

bool AreaBridge::openFile(std::uint32_t size, std::string& error) {
    // Anew: whatever an earlier run left there is not the simulator's data.
    m_file = CreateFileW(m_windowsPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_file == INVALID_HANDLE_VALUE) {
        error = describe("cannot create", GetLastError());
        return false;
    }
    m_ownsFile = true;
    m_fileSize = 0;
    return growFile(size, error);
}

bool AreaBridge::growFile(std::uint32_t size, std::string& error) {
    if (size <= m_fileSize)
        return true;
    LARGE_INTEGER end;
    end.QuadPart = size;
    if (!SetFilePointerEx(m_file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(m_file)) {
        error = describe("cannot size", GetLastError());
        return false;
    }
    m_fileSize = size;
    return true;
}

bool AreaBridge::mapTarget(std::string& error) {
    m_target = CreateFileMappingW(m_file, nullptr, PAGE_READWRITE, 0, m_fileSize, nullptr);
    m_targetView = m_target ? MapViewOfFile(m_target, FILE_MAP_WRITE, 0, 0, m_fileSize) : nullptr;
    if (!m_targetView) {
        error = describe("cannot map", GetLastError());
        unmapTarget();
        return false;
    }
    return true;
}

void AreaBridge::unmapTarget() {
    if (m_targetView)
        UnmapViewOfFile(m_targetView);
    if (m_target)
        CloseHandle(m_target);
    m_targetView = nullptr;
    m_target = nullptr;
}

bool AreaBridge::createName(std::string& error, Occasion occasion) {
    SetLastError(ERROR_SUCCESS);
    HANDLE mapping =
        CreateFileMappingW(m_file, nullptr, PAGE_READWRITE, 0, 0, m_objectName.c_str());
    const DWORD code = GetLastError();
    if (!mapping) {
        error = m_request.name + ": cannot create the area: " + errorText(code);
        return false;
    }
    // Never assume who came first: the simulator may have made the name a moment ago.
    if (code == ERROR_ALREADY_EXISTS)
        return adopt(mapping, error);
    m_named = mapping;
    m_mode = Mode::ZeroCopy;
    m_say(occasion == Occasion::Start
              ? m_request.name + ": zero-copy, " + std::to_string(m_fileSize) + " bytes"
              : m_request.name + ": simulator left, area recreated");
    return true;
}

bool AreaBridge::adopt(HANDLE mapping, std::string& error) {
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    MEMORY_BASIC_INFORMATION region{};
    if (!view || !VirtualQuery(view, &region, sizeof region)) {
        error = m_request.name + ": cannot read the simulator's area: " + errorText(GetLastError());
        if (view)
            UnmapViewOfFile(view);
        CloseHandle(mapping);
        return false;
    }
    if (isOurFile(view)) {
        // Made by a bridge before us: already zero-copy.
        UnmapViewOfFile(view);
        m_named = mapping;
        m_ownsFile = true;
        m_mode = Mode::ZeroCopy;
        m_say(m_request.name + ": zero-copy, " + std::to_string(region.RegionSize) +
              " bytes (area made by an earlier bridge)");
        return true;
    }
    m_named = mapping;
    m_source = view;
    m_sourceSize = region.RegionSize;
    // The file holds the whole area, so that the name made over it later fits a simulator
    // that asks for as much again.
    const auto wanted =
        static_cast<std::uint32_t>(std::max<std::size_t>(m_sourceSize, m_request.size));
    unmapTarget();
    const bool fileReady =
        m_file == INVALID_HANDLE_VALUE ? openFile(wanted, error) : growFile(wanted, error);
    if (!fileReady || !mapTarget(error)) {
        releaseName();
        return false;
    }
    std::memcpy(m_targetView, m_source, m_sourceSize);
    m_mode = Mode::Copying;
    m_say(m_request.name + ": copying from the simulator's area");
    return true;
}

bool AreaBridge::isOurFile(const void* view) const {
    // Wine names the file of a file-backed view as an NT path (\??\unix\dev\shm\NAME or a
    // drive's \Device\... form); a view of memory alone has no file name at all.
    WCHAR mapped[MAX_PATH * 2] = {};
    const DWORD length = GetMappedFileNameW(GetCurrentProcess(), const_cast<void*>(view), mapped,
                                            static_cast<DWORD>(std::size(mapped)));
    if (length == 0)
        return false;
    std::wstring tail = L"\\";
    for (const char c : m_linuxPath.substr(1))
        tail += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    const std::wstring name(mapped, length);
    if (name.size() < tail.size())
        return false;
    return _wcsicmp(name.c_str() + name.size() - tail.size(), tail.c_str()) == 0;
}

void AreaBridge::releaseName() {
    if (m_source)
        UnmapViewOfFile(m_source);
    if (m_named)
        CloseHandle(m_named);
    m_source = nullptr;
    m_sourceSize = 0;
    m_named = nullptr;
}

void AreaBridge::tick(ULONGLONG nowMs) {
    if (m_mode == Mode::Copying)
        std::memcpy(m_targetView, m_source, m_sourceSize);
    if (nowMs < m_nextCheck)
        return;
    if (m_mode == Mode::Copying) {
        m_nextCheck = nowMs + kDepartureCheckMs;
        // Our handle is the last one: the simulator has gone.
        if (m_wine.handleCount(m_named) == 1)
            recreate();
    } else if (m_mode == Mode::None) {
        m_nextCheck = nowMs + kRetryMs;
        recreate();
    }
}

void AreaBridge::recreate() {
    releaseName();
    unmapTarget();
    std::string error;
    const bool made =
        m_file == INVALID_HANDLE_VALUE ? start(error) : createName(error, Occasion::SimulatorLeft);
    if (made) {
        m_toldFailure = false;
        return;
    }
    m_mode = Mode::None;
    if (!m_toldFailure)
        m_say(error + " (trying again every second)");
    m_toldFailure = true;
}

void AreaBridge::stop() {
    const bool held = m_named && m_wine.handleCount(m_named) > 1;
    releaseName();
    unmapTarget();
    if (m_file != INVALID_HANDLE_VALUE)
        CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    m_mode = Mode::None;
    if (!m_ownsFile)
        return;
    if (held) {
        m_say(m_request.name + ": stopped; " + m_linuxPath + " stays: the area is still in use");
        return;
    }
    if (DeleteFileW(m_windowsPath.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND)
        m_say(m_request.name + ": stopped; " + m_linuxPath + " removed");
    else
        m_say(describe("stopped; cannot remove", GetLastError()));
}

} // namespace zavrix::bridge

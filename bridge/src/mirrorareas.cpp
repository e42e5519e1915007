#include "src/mirrorareas.h"

#include "common/stablecopy.h"

#include "src/errortext.h"

#include <algorithm>
#include <cstring>

namespace zavrix::bridge {
namespace {

// While the area is missing, look for it this often (ms).
constexpr std::int64_t kOpenRetryMs = 100;
// How often we ask whether the simulator has left (ms).
constexpr std::int64_t kDepartureCheckMs = 50;

std::wstring wide(const std::string& name) {
    // Area names are ASCII (checkAreaName).
    return std::wstring(name.begin(), name.end());
}

// Handles open on the object in all processes, from ntdll (natively and under Wine); 0 when
// it cannot be asked.
unsigned long handleCount(HANDLE handle) {
    struct ObjectBasicInformation {
        ULONG attributes;
        ACCESS_MASK grantedAccess;
        ULONG handleCount;
        ULONG pointerCount;
        ULONG reserved[10];
    };
    using QueryObject = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    ObjectBasicInformation info{};
    if (!query || query(handle, 0, &info, sizeof info, nullptr) < 0)
        return 0;
    return info.handleCount;
}

} // namespace

WinAreaSource::WinAreaSource(std::string name, std::uint32_t maxSize)
    : m_name(std::move(name))
    , m_maxSize(maxSize) {}

WinAreaSource::~WinAreaSource() {
    close();
}

bool WinAreaSource::open() {
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, wide(m_name).c_str());
    if (!mapping)
        return false;
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    MEMORY_BASIC_INFORMATION info{};
    if (!view || VirtualQuery(view, &info, sizeof info) == 0) {
        if (view)
            UnmapViewOfFile(view);
        CloseHandle(mapping);
        return false;
    }
    m_mapping = mapping;
    m_view = static_cast<const std::uint8_t*>(view);
    // The simulator's size rounded up to whole pages: the system does not keep it finer.
    m_size = m_maxSize ? std::min<std::size_t>(m_maxSize, info.RegionSize) : info.RegionSize;
    m_copy.assign(m_size, 0);
    m_again.assign(m_size, 0);
    return true;
}

void WinAreaSource::close() {
    if (m_view)
        UnmapViewOfFile(m_view);
    if (m_mapping)
        CloseHandle(m_mapping);
    m_view = nullptr;
    m_mapping = nullptr;
    m_size = 0;
}

std::optional<std::span<const std::uint8_t>> WinAreaSource::poll(std::int64_t nowMs) {
    if (m_mapping && nowMs >= m_nextDepartureCheckMs) {
        m_nextDepartureCheckMs = nowMs + kDepartureCheckMs;
        // Only our own handle left: the simulator has gone, and with it the area.
        if (handleCount(m_mapping) == 1)
            close();
    }
    if (!m_mapping) {
        if (nowMs < m_nextOpenMs)
            return std::nullopt;
        if (!open()) {
            m_nextOpenMs = nowMs + kOpenRetryMs;
            return std::nullopt;
        }
    } else if (std::memcmp(m_view, m_copy.data(), m_size) == 0) {
        return std::span<const std::uint8_t>(m_copy);
    }
    // The simulator writes without a lock: copy until two copies agree.
    copyViewUntilAgreed(std::span(m_copy), std::span(m_again), m_view);
    return std::span<const std::uint8_t>(m_copy);
}

WinAreaStore::~WinAreaStore() {
    clear();
}

void WinAreaStore::publish(const std::string& name, std::span<const std::uint8_t> content,
                           std::span<const mirror::Range> changed, bool whole) {
    auto found = m_areas.find(name);
    if (found != m_areas.end() && found->second.size != content.size()) {
        release(name, found->second, "");
        m_areas.erase(found);
        found = m_areas.end();
    }
    if (found == m_areas.end()) {
        HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            static_cast<DWORD>(content.size()), wide(name).c_str());
        if (!mapping) {
            m_say(name + ": cannot create the area: " + errorText(GetLastError()));
            return;
        }
        void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, content.size());
        if (!view) {
            m_say(name + ": cannot map the area: " + errorText(GetLastError()));
            CloseHandle(mapping);
            return;
        }
        Area area{mapping, static_cast<std::uint8_t*>(view), content.size(), m_nowMs, m_source};
        std::memcpy(area.view, content.data(), content.size());
        m_areas.emplace(name, area);
        m_say(name + ": mirrored from " + m_source + ", " + std::to_string(content.size()) +
              " bytes");
        return;
    }
    Area& area = found->second;
    if (whole) {
        std::memcpy(area.view, content.data(), content.size());
    } else {
        for (const auto& range : changed)
            std::memcpy(area.view + range.offset, content.data() + range.offset, range.length);
    }
    heard(name, area);
}

void WinAreaStore::release(const std::string& name, Area& area, const std::string& why) {
    UnmapViewOfFile(area.view);
    // The name goes with the last handle: a reader that still holds it keeps its view.
    CloseHandle(area.mapping);
    if (!why.empty())
        m_say(name + ": removed (" + why + ")");
}

} // namespace zavrix::bridge

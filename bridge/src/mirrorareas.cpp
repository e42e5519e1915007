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
    unmap();
}

bool WinAreaSource::open() {
    OwnedHandle mapping(OpenFileMappingW(FILE_MAP_READ, FALSE, wide(m_name).c_str()));
    if (!mapping)
        return false;
    MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    MEMORY_BASIC_INFORMATION info{};
    if (!view || VirtualQuery(view.get(), &info, sizeof info) == 0)
        return false;
    m_mapping = std::move(mapping);
    m_view = std::move(view);
    // The simulator's size rounded up to whole pages: the system does not keep it finer.
    m_size = m_maxSize ? std::min<std::size_t>(m_maxSize, info.RegionSize) : info.RegionSize;
    m_copy.assign(m_size, 0);
    m_again.assign(m_size, 0);
    return true;
}

void WinAreaSource::unmap() {
    m_view.reset();
    m_mapping.reset();
    m_size = 0;
}

std::optional<std::span<const std::uint8_t>> WinAreaSource::poll(std::int64_t nowMs) {
    if (m_mapping && nowMs >= m_nextDepartureCheckMs) {
        m_nextDepartureCheckMs = nowMs + kDepartureCheckMs;
        // Only our own handle left: the simulator has gone, and with it the area.
        if (handleCount(m_mapping.get()) == 1)
            unmap();
    }
    if (!m_mapping) {
        if (nowMs < m_nextOpenMs)
            return std::nullopt;
        if (!open()) {
            m_nextOpenMs = nowMs + kOpenRetryMs;
            return std::nullopt;
        }
    } else if (std::memcmp(m_view.get(), m_copy.data(), m_size) == 0) {
        return std::span<const std::uint8_t>(m_copy);
    }
    // The simulator writes without a lock: copy until two copies agree.
    copyViewUntilAgreed(std::span(m_copy), std::span(m_again), m_view.get());
    return std::span<const std::uint8_t>(m_copy);
}

WinAreaStore::~WinAreaStore() {
    clear();
}

bool WinAreaStore::create(const std::string& name, std::span<const std::uint8_t> content,
                          Area& area) {
    area.mapping.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          static_cast<DWORD>(content.size()), wide(name).c_str()));
    if (!area.mapping) {
        m_say(name + ": cannot create the area: " + errorText(GetLastError()));
        return false;
    }
    area.view.reset(MapViewOfFile(area.mapping.get(), FILE_MAP_WRITE, 0, 0, content.size()));
    if (!area.view) {
        m_say(name + ": cannot map the area: " + errorText(GetLastError()));
        area.mapping.reset();
        return false;
    }
    std::memcpy(area.view.get(), content.data(), content.size());
    return true;
}

bool WinAreaStore::write(Area& area, std::span<const std::uint8_t> content,
                         std::span<const mirror::Range> changed, bool whole) {
    // A section keeps the size it was made with: no other program can shrink it under the view.
    auto* target = static_cast<std::uint8_t*>(area.view.get());
    if (whole) {
        std::memcpy(target, content.data(), content.size());
    } else {
        for (const auto& range : changed)
            std::memcpy(target + range.offset, content.data() + range.offset, range.length);
    }
    return true;
}

void WinAreaStore::release(const std::string& name, Area& area, const std::string& why) {
    area.view.reset();
    // The name goes with the last handle: a reader that still holds it keeps its view.
    area.mapping.reset();
    if (!why.empty())
        m_say(name + ": removed (" + why + ")");
}

} // namespace zavrix::bridge

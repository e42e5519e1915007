#include "src/areabridge.h"

#include "common/stablecopy.h"

#include <psapi.h>

#include <algorithm>
#include <cstring>
#include <cwctype>

namespace zavrix::bridge {
namespace {

bool allZero(const std::vector<std::byte>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

} // namespace

AreaBridge::AreaBridge(const WineHost& wine, AreaRequest request, std::string linuxPath,
                       std::wstring windowsPath, Say say)
    : m_wine(wine)
    , m_request(std::move(request))
    , m_linuxPath(std::move(linuxPath))
    , m_objectName(m_request.name.begin(), m_request.name.end()) // names are ASCII
    , m_say(std::move(say))
    , m_file(m_request.name, m_linuxPath, std::move(windowsPath)) {}

AreaBridge::~AreaBridge() {
    releaseName();
    unmapTarget();
}

bool AreaBridge::start(std::string& error) {
    // Look before touching the file: a bridge that ran earlier may have left the name backed by
    // this very file, with a simulator still writing into it.
    if (OwnedHandle existing(OpenFileMappingW(FILE_MAP_READ, FALSE, m_objectName.c_str()));
        existing)
        return adopt(std::move(existing), error);
    // Zero-copy: the simulator is not there yet, and the zeros are all there is to show.
    if (!m_file.create(m_request.size, error) || !m_file.takeName(error)) {
        m_file.letGo();
        return false;
    }
    if (createName(error, Occasion::Start))
        return true;
    // Zeros at the name would only stand for a simulator that is not there.
    DWORD ignored = ERROR_SUCCESS;
    m_file.removeName(ignored);
    return false;
}

bool AreaBridge::mapTarget(std::string& error) {
    m_target.reset(
        CreateFileMappingW(m_file.handle(), nullptr, PAGE_READWRITE, 0, m_file.size(), nullptr));
    if (m_target)
        m_targetView.reset(MapViewOfFile(m_target.get(), FILE_MAP_WRITE, 0, 0, m_file.size()));
    if (!m_targetView) {
        error = m_request.name + ": cannot map " + m_linuxPath + ": " + errorText(GetLastError());
        unmapTarget();
        return false;
    }
    return true;
}

void AreaBridge::unmapTarget() {
    m_targetView.reset();
    m_target.reset();
}

bool AreaBridge::createName(std::string& error, Occasion occasion) {
    SetLastError(ERROR_SUCCESS);
    OwnedHandle mapping(
        CreateFileMappingW(m_file.handle(), nullptr, PAGE_READWRITE, 0, 0, m_objectName.c_str()));
    const DWORD code = GetLastError();
    if (!mapping) {
        error = m_request.name + ": cannot create the area: " + errorText(code);
        return false;
    }
    // Never assume who came first: the simulator may have made the name a moment ago.
    if (code == ERROR_ALREADY_EXISTS)
        return adopt(std::move(mapping), error);
    m_named = std::move(mapping);
    m_mode = Mode::ZeroCopy;
    m_say(occasion == Occasion::Start
              ? m_request.name + ": zero-copy, " + std::to_string(m_file.size()) + " bytes"
              : m_request.name + ": simulator left, area recreated");
    return true;
}

bool AreaBridge::adopt(OwnedHandle mapping, std::string& error) {
    MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    MEMORY_BASIC_INFORMATION region{};
    if (!view || !VirtualQuery(view.get(), &region, sizeof region)) {
        error = m_request.name + ": cannot read the simulator's area: " + errorText(GetLastError());
        return false;
    }
    if (isOurFile(view.get())) {
        // Made by a bridge before us: already zero-copy.
        view.reset();
        m_named = std::move(mapping);
        m_file.join();
        m_mode = Mode::ZeroCopy;
        m_say(m_request.name + ": zero-copy, " + std::to_string(region.RegionSize) +
              " bytes (area made by an earlier bridge)");
        return true;
    }
    m_named = std::move(mapping);
    m_source = std::move(view);
    m_sourceSize = region.RegionSize;
    // The file holds the whole area, so that the name made over it later fits a simulator
    // that asks for as much again.
    const auto wanted =
        static_cast<std::uint32_t>(std::max<std::size_t>(m_sourceSize, m_request.size));
    unmapTarget();
    // A new file takes the name only with the simulator's data in it; whether it may is known
    // now, though, and said now.
    const bool fileReady = m_file.isOpen()
                               ? m_file.grow(wanted, error)
                               : m_file.create(wanted, error) && m_file.nameIsReplaceable(error);
    if (!fileReady || !mapTarget(error)) {
        releaseName();
        return false;
    }
    m_sourceHasData = false;
    m_snapshot.assign(m_sourceSize, std::byte{0});
    m_again.assign(m_sourceSize, std::byte{0});
    m_mode = Mode::Copying;
    if (!copySource(error)) {
        releaseName();
        unmapTarget();
        m_mode = Mode::None;
        return false;
    }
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

bool AreaBridge::takeSnapshot() {
    // The simulator writes without a lock: a copy taken while it writes mixes two of its
    // records. A copy that the next one matches was not taken mid-write.
    return copyViewUntilAgreed(std::span(m_snapshot), std::span(m_again), m_source.get()) ==
           CopyOutcome::Agreed;
}

bool AreaBridge::copySource(std::string& error) {
    // Nothing new since the last copy: the usual case, for the price of one comparison.
    if (m_file.holdsName() && std::memcmp(m_source.get(), m_targetView.get(), m_sourceSize) == 0)
        return true;
    if (!takeSnapshot())
        return true; // still writing: the next tick
    // A simulator's new area is zeros until its first write; those are no record of its.
    if (!m_sourceHasData) {
        if (allZero(m_snapshot))
            return true;
        m_sourceHasData = true;
    }
    std::memcpy(m_targetView.get(), m_snapshot.data(), m_sourceSize);
    return m_file.holdsName() || m_file.takeName(error);
}

void AreaBridge::releaseName() {
    m_source.reset();
    m_sourceSize = 0;
    m_named.reset();
}

void AreaBridge::tick(ULONGLONG nowMs) {
    if (m_mode == Mode::Copying) {
        std::string error;
        if (!copySource(error)) {
            // The name went to something we may not replace while we waited for the data.
            releaseName();
            unmapTarget();
            m_mode = Mode::None;
            m_nextCheck = nowMs + kRetryMs;
            m_say(error + " (trying again every second)");
            m_toldFailure = true;
            return;
        }
    }
    if (nowMs < m_nextCheck)
        return;
    if (m_mode == Mode::Copying) {
        m_nextCheck = nowMs + kDepartureCheckMs;
        // Our handle is the last one: the simulator has gone.
        if (m_wine.handleCount(m_named.get()) == 1)
            recreate();
    } else if (m_mode == Mode::None) {
        m_nextCheck = nowMs + kRetryMs;
        recreate();
    }
}

void AreaBridge::recreate() {
    releaseName();
    unmapTarget();
    // A file still waiting for the simulator's first data is of no use to anyone.
    if (!m_file.holdsName())
        m_file.letGo();
    std::string error;
    const bool made = m_file.isOpen() ? createName(error, Occasion::SimulatorLeft) : start(error);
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
    const bool held = m_named && m_wine.handleCount(m_named.get()) > 1;
    const bool waiting = m_mode == Mode::Copying && !m_file.holdsName();
    releaseName();
    unmapTarget();
    m_mode = Mode::None;
    if (!m_file.holdsName()) {
        m_file.letGo();
        if (waiting)
            m_say(m_request.name + ": stopped before the simulator wrote to its area; " +
                  m_linuxPath + " left as it was");
        return;
    }
    if (held) {
        m_file.letGo();
        m_say(m_request.name + ": stopped; " + m_linuxPath + " stays: the area is still in use");
        return;
    }
    DWORD code = ERROR_SUCCESS;
    switch (m_file.removeName(code)) {
    case AreaFile::Removal::Removed:
    case AreaFile::Removal::Gone:
        m_say(m_request.name + ": stopped; " + m_linuxPath + " removed");
        break;
    case AreaFile::Removal::NotOurs:
        m_say(m_request.name + ": stopped; " + m_linuxPath +
              " is no longer the bridge's file; left as it is");
        break;
    case AreaFile::Removal::Failed:
        m_say(m_request.name + ": stopped; cannot remove " + m_linuxPath + ": " + errorText(code));
        break;
    }
}

} // namespace zavrix::bridge

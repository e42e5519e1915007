#pragma once

// The mirror's areas on Windows: named file mappings, as the simulator makes them. The sender
// opens the simulator's read-only; the receiver makes them for the cockpit tools of its PC.

#include "core/heldareas.h"

#include "src/ownedhandle.h"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace zavrix::bridge {

class WinAreaSource final : public mirror::AreaSource {
public:
    // maxSize: at most this many bytes of the area (0: all of it).
    WinAreaSource(std::string name, std::uint32_t maxSize);
    ~WinAreaSource() override;
    WinAreaSource(const WinAreaSource&) = delete;
    WinAreaSource& operator=(const WinAreaSource&) = delete;

    const std::string& name() const override { return m_name; }
    std::optional<std::span<const std::uint8_t>> poll(std::int64_t nowMs) override;

private:
    bool open();
    void unmap();

    std::string m_name;
    std::uint32_t m_maxSize;
    OwnedHandle m_mapping;
    MappedView m_view;
    std::size_t m_size = 0;
    std::vector<std::uint8_t> m_copy;
    std::vector<std::uint8_t> m_again;
    std::int64_t m_nextOpenMs = 0;
    std::int64_t m_nextDepartureCheckMs = 0;
};

struct WinArea {
    OwnedHandle mapping;
    MappedView view;
    std::size_t size = 0;
    std::int64_t lastHeardMs = 0;
    std::string source;
};

class WinAreaStore final : public mirror::HeldAreas<WinArea> {
public:
    explicit WinAreaStore(mirror::Say say)
        : HeldAreas(std::move(say)) {}
    ~WinAreaStore() override;
    WinAreaStore(const WinAreaStore&) = delete;
    WinAreaStore& operator=(const WinAreaStore&) = delete;

private:
    using Area = WinArea;
    bool create(const std::string& name, std::span<const std::uint8_t> content,
                Area& area) override;
    bool write(Area& area, std::span<const std::uint8_t> content,
               std::span<const mirror::Range> changed, bool whole) override;
    void release(const std::string& name, Area& area, const std::string& why) override;
};

} // namespace zavrix::bridge

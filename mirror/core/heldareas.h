#pragma once

// What both platforms' receivers keep about the areas they hold: who sent each one and when it
// was last heard of, with the removals that follow from that, and an area made again when its
// sender's size changes or another program spoilt it. The platform makes, writes and releases
// the areas themselves.

#include "core/mirrorends.h"

#include <map>
#include <string>
#include <vector>

namespace zavrix::mirror {

// Area: the platform's record of one area, movable, with at least `std::size_t size`,
// `std::int64_t lastHeardMs` and `std::string source`.
template <typename Area> class HeldAreas : public AreaStore {
public:
    explicit HeldAreas(Say say)
        : m_say(std::move(say)) {}

    void publish(const std::string& name, std::span<const std::uint8_t> content,
                 std::span<const Range> changed, bool whole) final {
        if (const auto found = m_areas.find(name); found != m_areas.end()) {
            // A new size is a new area: readers map an area whole, at the size it had.
            const bool sameSize = found->second.size == content.size();
            if (sameSize && write(found->second, content, changed, whole)) {
                heard(name, found->second);
                return;
            }
            // Lost under us (another program cut it short): made again whole, at once.
            release(name, found->second, sameSize ? "another program changed its size" : "");
            m_areas.erase(found);
        }
        Area area;
        if (!create(name, content, area))
            return;
        area.size = content.size();
        area.lastHeardMs = m_nowMs;
        area.source = m_source;
        m_areas.emplace(name, std::move(area));
        m_say(name + ": mirrored from " + m_source + ", " + std::to_string(content.size()) +
              " bytes");
    }

    void setSource(const std::string& host, std::int64_t nowMs) override {
        m_source = host;
        m_nowMs = nowMs;
    }

    void remove(const std::string& name) override {
        const auto found = m_areas.find(name);
        if (found == m_areas.end())
            return;
        release(name, found->second, "the sender's area is gone");
        m_areas.erase(found);
    }

    void touch(const std::vector<std::string>& names, std::int64_t nowMs) override {
        m_nowMs = nowMs;
        for (const auto& name : names)
            if (const auto found = m_areas.find(name); found != m_areas.end())
                found->second.lastHeardMs = nowMs;
    }

    void expire(std::int64_t nowMs) override {
        m_nowMs = nowMs;
        for (auto it = m_areas.begin(); it != m_areas.end();) {
            if (nowMs - it->second.lastHeardMs >= kLinkTimeoutMs) {
                release(it->first, it->second,
                        "nothing heard from " + it->second.source + " for 2 s");
                it = m_areas.erase(it);
            } else {
                ++it;
            }
        }
    }

    void clear() override {
        for (auto& [name, area] : m_areas)
            release(name, area, "the receiver stops");
        m_areas.clear();
    }

    std::string mirroredFrom() const override {
        const Area* newest = nullptr;
        for (const auto& [name, area] : m_areas)
            if (!newest || area.lastHeardMs > newest->lastHeardMs)
                newest = &area;
        return newest ? newest->source : std::string();
    }

protected:
    // Makes the area name with content in it, or says why not (a line) and returns false.
    virtual bool create(const std::string& name, std::span<const std::uint8_t> content,
                        Area& area) = 0;
    // Brings the area to content: all of it when whole, else the changed ranges. False when the
    // area is lost (another program shrank it): the store then makes it again.
    virtual bool write(Area& area, std::span<const std::uint8_t> content,
                       std::span<const Range> changed, bool whole) = 0;
    // Unmaps and closes the area, and removes its name where that is ours to remove; why, when
    // not empty, goes into the line that says so. The store forgets the area afterwards.
    virtual void release(const std::string& name, Area& area, const std::string& why) = 0;

    // After a write into an area: heard of now, from the current source (a line when that
    // changed).
    void heard(const std::string& name, Area& area) {
        if (area.source != m_source) {
            area.source = m_source;
            m_say(name + ": mirrored from " + m_source);
        }
        area.lastHeardMs = m_nowMs;
    }

    Say m_say;
    std::map<std::string, Area> m_areas;
    std::string m_source;
    std::int64_t m_nowMs = 0;
};

} // namespace zavrix::mirror

#pragma once

// The receiver's areas in /dev/shm, under the names the sender gives them, where the server and
// any other local reader find them as if the simulator ran on this machine.

#include "mirrorends.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>

namespace zavrix::mirror {

class ShmAreas final : public AreaStore {
public:
    using Say = std::function<void(const std::string&)>;
    // folder: /dev/shm, where shm_open() finds the areas (another folder for tests).
    ShmAreas(std::string folder, Say say)
        : m_folder(std::move(folder) + "/")
        , m_say(std::move(say)) {}
    ~ShmAreas() override;
    ShmAreas(const ShmAreas&) = delete;
    ShmAreas& operator=(const ShmAreas&) = delete;

    void setSource(const std::string& host, std::int64_t nowMs) override {
        m_source = host;
        m_nowMs = nowMs;
    }
    void publish(const std::string& name, std::span<const std::uint8_t> content,
                 std::span<const Range> changed, bool whole) override;
    void remove(const std::string& name) override;

    void touch(const std::vector<std::string>& names, std::int64_t nowMs) override;
    void expire(std::int64_t nowMs) override;
    void clear() override;
    std::string mirroredFrom() const override;
    bool holds(const std::string& name) const { return m_areas.count(name) != 0; }

private:
    struct Area {
        int fd = -1;
        void* base = nullptr;
        std::size_t size = 0;
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t lastHeardMs = 0;
        std::string source;
    };
    bool create(const std::string& name, std::span<const std::uint8_t> content, Area& area);
    void release(const std::string& name, Area& area, const std::string& why);

    std::string m_folder;
    Say m_say;
    std::map<std::string, Area> m_areas;
    std::map<std::string, bool> m_refused; // names we may not replace, said once
    std::string m_source;
    std::int64_t m_nowMs = 0;
};

} // namespace zavrix::mirror

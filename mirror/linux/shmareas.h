#pragma once

// The receiver's areas in /dev/shm, under the names the sender gives them, where the server and
// any other local reader find them as if the simulator ran on this machine.

#include "core/heldareas.h"

#include "common/filedescriptor.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zavrix::mirror {

struct ShmArea {
    FileDescriptor fd;
    void* base = nullptr;
    std::size_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t lastHeardMs = 0;
    std::string source;
};

class ShmAreas final : public HeldAreas<ShmArea> {
public:
    // folder: /dev/shm, where shm_open() finds the areas (another folder for tests).
    ShmAreas(std::string folder, Say say)
        : HeldAreas(std::move(say))
        , m_folder(std::move(folder) + "/") {}
    ~ShmAreas() override;
    ShmAreas(const ShmAreas&) = delete;
    ShmAreas& operator=(const ShmAreas&) = delete;

    bool holds(const std::string& name) const { return m_areas.count(name) != 0; }

private:
    using Area = ShmArea;
    bool create(const std::string& name, std::span<const std::uint8_t> content,
                Area& area) override;
    bool write(Area& area, std::span<const std::uint8_t> content, std::span<const Range> changed,
               bool whole) override;
    void release(const std::string& name, Area& area, const std::string& why) override;

    std::string m_folder;
    std::map<std::string, bool> m_refused; // names we may not replace, said once
    std::vector<std::uint8_t> m_held;      // an area's bytes before a whole write
};

} // namespace zavrix::mirror

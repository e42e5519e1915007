#pragma once

#include "flightdata/sharedmemory.h"

#include <string>

namespace zavrix {

// Named POSIX shared memory (shm_open/mmap), the Linux form of the simulator's file mapping.
// Only a regular file counts as the area; anything else at the name (a FIFO, a device, a
// symbolic link) is treated as not there, with one warning.
class PosixSharedMemory final : public SharedMemorySource {
public:
    // name as shm_open takes it, e.g. "/FalconSharedMemoryArea"; a missing leading "/" is added.
    explicit PosixSharedMemory(std::string name);
    std::unique_ptr<SharedMemoryView> open() override;
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    bool m_warnedNotAnArea = false;
};

inline constexpr const char* kDefaultAreaName = "/FalconSharedMemoryArea";

} // namespace zavrix

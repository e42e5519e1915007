#pragma once

#include "sharedmemory.h"

#include <string>

namespace zavrix {

// Named POSIX shared memory (shm_open/mmap), the Linux form of the simulator's file mapping.
class PosixSharedMemory final : public SharedMemorySource {
public:
    // name as shm_open takes it, e.g. "/FalconSharedMemoryArea"; a missing leading "/" is added.
    explicit PosixSharedMemory(std::string name);
    std::unique_ptr<SharedMemoryView> open() override;
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
};

inline constexpr const char* kDefaultAreaName = "/FalconSharedMemoryArea";

} // namespace zavrix

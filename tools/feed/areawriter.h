#pragma once

#include "common/filedescriptor.h"

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>

namespace zavrix {

class AreaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The writing side of the simulator's named shared memory (shm_open/ftruncate/mmap).
class AreaWriter {
public:
    // Creates the area, or reuses an existing one of that name, and makes it `size` bytes long,
    // all zero. Throws AreaError with the reason when it cannot be created, sized or mapped.
    AreaWriter(std::string name, std::size_t size);
    // Unmaps and closes; the area itself stays until remove().
    ~AreaWriter();
    AreaWriter(const AreaWriter&) = delete;
    AreaWriter& operator=(const AreaWriter&) = delete;

    std::size_t size() const { return m_size; }
    const std::string& name() const { return m_name; }

    // Copies the record to the start of the area, cut to the area's size. Throws AreaError when
    // another program shrank the area under us (writing on would fault).
    void write(std::span<const std::byte> record);

    // Removes the name, but only while it still refers to the area we wrote: a program that
    // re-created the name meanwhile keeps its area. True when removed.
    bool remove();

    // Removes any area of that name. Throws AreaError when there is none or it cannot be removed.
    static void removeName(const std::string& name);

private:
    std::string m_name;
    std::size_t m_size;
    FileDescriptor m_fd;
    void* m_base = nullptr;
};

} // namespace zavrix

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
//
// For as long as it lives, a writer holds a shared open-file-description lock
// (fcntl F_OFD_SETLK, F_RDLCK) over the whole area: the mark of an area a feed writes. The lock
// goes with the last descriptor of the writer, so a feed that crashed or was killed leaves no
// mark behind, and feeds writing the same name never block one another. A simulator takes no
// such lock; heldByFeed() tells the two apart.
class AreaWriter {
public:
    // What to do with an area of that name that is already there.
    enum class Existing {
        Reuse,          // resize and write it, as the simulator would
        RefuseUnmarked, // only when a feed holds it: anything else may be a live simulator's
    };

    // Creates the area, or reuses an existing one of that name, and makes it `size` bytes long,
    // all zero. Throws AreaError with the reason when it cannot be created, sized, marked or
    // mapped, or (RefuseUnmarked) when the existing area is no feed's.
    AreaWriter(std::string name, std::size_t size, Existing existing = Existing::Reuse);
    // Unmaps and closes; the area itself stays until remove().
    ~AreaWriter();
    AreaWriter(const AreaWriter&) = delete;
    AreaWriter& operator=(const AreaWriter&) = delete;

    std::size_t size() const { return m_size; }
    const std::string& name() const { return m_name; }

    // Copies the record to the start of the area, cut to the area's size. Throws AreaError when
    // another program shrank the area under us (writing on would fault).
    void write(std::span<const std::byte> record);

    // Removes the name, but only while it still refers to the area we wrote and no other feed
    // writes it too: a program that re-created the name meanwhile keeps its area, and so does
    // a feed beside us. True when removed.
    bool remove();

    // Removes any area of that name. Throws AreaError when there is none or it cannot be removed.
    static void removeName(const std::string& name);

    // Whether another open of the area (any process, this one included) holds the feed's mark.
    // False also when the lock cannot be tested.
    static bool heldByFeed(int fd);

private:
    std::string m_name;
    std::size_t m_size;
    FileDescriptor m_fd;
    void* m_base = nullptr;
};

} // namespace zavrix

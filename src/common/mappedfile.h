#pragma once

#include "common/filedescriptor.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix {

// A whole regular file mapped read-only, for readers that walk it as bytes. The mapping stays
// valid while the object lives, even if the file is renamed or removed, but not if another
// program shortens the file: touching a page past its new end kills the process (SIGBUS).
// Recordings, which other programs cut and copy, are read with recording::FileSource instead.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() { unmap(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // False with error() when the file cannot be opened, is not a regular file or cannot be
    // mapped. An empty file maps to no bytes.
    bool open(const std::string& path) {
        return map(FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    }
    // The same for a name given from outside, inside a folder: a link is not followed, and a
    // FIFO or device is refused without waiting for a writer.
    bool openIn(int directoryFd, const std::string& name) {
        return map(FileDescriptor(::openat(
            directoryFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)));
    }

    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(m_base), m_size};
    }
    // The opened file's status (device, inode, size, times) as it was opened.
    const struct stat& status() const { return m_status; }
    const std::string& error() const { return m_error; }

private:
    bool map(FileDescriptor fd) {
        unmap();
        struct stat info {};
        if (!fd || ::fstat(fd.get(), &info) != 0)
            return fail(std::strerror(errno));
        if (!S_ISREG(info.st_mode))
            return fail("not a regular file");
        m_status = info;
        m_size = static_cast<std::size_t>(info.st_size);
        if (m_size == 0)
            return true;
        void* base = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (base == MAP_FAILED) {
            m_size = 0;
            return fail(std::strerror(errno));
        }
        m_base = base;
        return true;
    }
    bool fail(const char* why) {
        m_error = why;
        return false;
    }
    void unmap() {
        if (m_base)
            ::munmap(m_base, m_size);
        m_base = nullptr;
        m_size = 0;
    }

    void* m_base = nullptr;
    std::size_t m_size = 0;
    struct stat m_status {};
    std::string m_error;
};

} // namespace zavrix

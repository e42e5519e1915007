/*
 * Opens a regular file read-only and hands out its bytes by position; open() and openIn() differ
 * only in how they get a descriptor, and both end in take(), which must accept it before read()
 * gives anything.
 */
#include "formats/recordingfilesource.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace zavrix::recording {

bool FileSource::open(const std::string& path) {
    return take(FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

bool FileSource::openIn(int directoryFd, const std::string& name) {
    return take(FileDescriptor(::openat(
        directoryFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)));
}

// The file held before is dropped first, so after a failure size() is 0 and read() gives nothing.
bool FileSource::take(FileDescriptor fd) {
    m_fd.reset();
    m_size = 0;
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        m_error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        m_error = "not a regular file";
        return false;
    }
    m_status = info;
    m_size = static_cast<std::uint64_t>(info.st_size);
    m_fd = std::move(fd);
    return true;
}

// pread may give less than asked, so it is repeated: 100 bytes wanted at offset 90 of a 150-byte
// file bring 60, then 0, and 60 is returned.
std::size_t FileSource::read(std::uint64_t offset, std::span<std::byte> into) const {
    std::size_t got = 0;
    while (got < into.size() && m_fd) {
        const ssize_t n = ::pread(m_fd.get(), into.data() + got, into.size() - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the file's end as it is now; an error (EIO) ends what can be read the same way.
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

} // namespace zavrix::recording

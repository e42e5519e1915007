#include "areawriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix {
namespace {

// Readable by other users: cockpit drivers may run under an account of their own.
constexpr mode_t kAreaMode = 0644;

std::string reason(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// The whole area, whatever its size now or later (l_len 0 reaches past the end).
struct flock wholeArea(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// Opens the name for writing: a new area when there is none, else the existing one, telling
// which it got. A name removed between the two tries is tried again.
FileDescriptor openArea(const std::string& name, bool& created) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        FileDescriptor fd(
            ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kAreaMode));
        if (fd) {
            created = true;
            return fd;
        }
        if (errno != EEXIST)
            return fd;
        fd.reset(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, kAreaMode));
        if (fd || errno != ENOENT) {
            created = false;
            return fd;
        }
    }
    errno = EAGAIN;
    return FileDescriptor();
}

} // namespace

AreaWriter::AreaWriter(std::string name, std::size_t size, Existing existing)
    : m_name(std::move(name))
    , m_size(size) {
    bool created = false;
    m_fd = openArea(m_name, created);
    if (!m_fd)
        throw AreaError(reason("cannot create or open the area " + m_name, errno));
    // Tested before our own mark is taken, though our own would not count: OFD locks of one
    // open never conflict with themselves.
    if (!created && existing == Existing::RefuseUnmarked && !heldByFeed(m_fd.get()))
        throw AreaError(m_name + " is a live simulator's area: it exists and no zavrix-feed "
                                 "writes it; left as it is");
    struct flock mark = wholeArea(F_RDLCK);
    if (::fcntl(m_fd.get(), F_OFD_SETLK, &mark) != 0)
        throw AreaError(reason("cannot mark the area " + m_name + " as a feed's", errno));
    // Shrinking to 0 first clears whatever a previous writer left in a reused area.
    if (::ftruncate(m_fd.get(), 0) != 0 ||
        ::ftruncate(m_fd.get(), static_cast<off_t>(m_size)) != 0) {
        const int error = errno;
        throw AreaError(reason(
            "cannot size the area " + m_name + " to " + std::to_string(m_size) + " bytes", error));
    }
    if (m_size == 0)
        return; // nothing to map; an empty area is what a simulator shows before it sizes it
    m_base = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd.get(), 0);
    if (m_base == MAP_FAILED) {
        const int error = errno;
        m_base = nullptr;
        throw AreaError(reason("cannot map the area " + m_name, error));
    }
}

AreaWriter::~AreaWriter() {
    if (m_base)
        ::munmap(m_base, m_size);
}

void AreaWriter::write(std::span<const std::byte> record) {
    if (!m_base)
        return;
    // Touching pages beyond a shrunken area's end raises SIGBUS, so check before every write.
    struct stat info {};
    if (::fstat(m_fd.get(), &info) != 0)
        throw AreaError(reason("cannot check the area " + m_name, errno));
    if (static_cast<std::size_t>(info.st_size) < m_size)
        throw AreaError("another program shrank the area " + m_name + " to " +
                        std::to_string(info.st_size) + " bytes");
    std::memcpy(m_base, record.data(), std::min(record.size(), m_size));
}

bool AreaWriter::remove() {
    // Another feed that writes the same area still needs it.
    if (heldByFeed(m_fd.get()))
        return false;
    struct stat ours {};
    struct stat current {};
    if (::fstat(m_fd.get(), &ours) != 0)
        return false;
    const FileDescriptor fd(::shm_open(m_name.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!fd)
        return false;
    const bool same = ::fstat(fd.get(), &current) == 0 && current.st_dev == ours.st_dev &&
                      current.st_ino == ours.st_ino;
    return same && ::shm_unlink(m_name.c_str()) == 0;
}

bool AreaWriter::heldByFeed(int fd) {
    // A write lock would conflict with any feed's read lock: the test reports the first one.
    struct flock probe = wholeArea(F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void AreaWriter::removeName(const std::string& name) {
    if (::shm_unlink(name.c_str()) != 0) {
        const int error = errno;
        if (error == ENOENT)
            throw AreaError("there is no area named " + name);
        throw AreaError(reason("cannot remove the area " + name, error));
    }
}

} // namespace zavrix

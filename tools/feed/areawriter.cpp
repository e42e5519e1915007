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

} // namespace

AreaWriter::AreaWriter(std::string name, std::size_t size)
    : m_name(std::move(name))
    , m_size(size) {
    m_fd.reset(::shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kAreaMode));
    if (!m_fd)
        throw AreaError(reason("cannot create or open the area " + m_name, errno));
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

void AreaWriter::removeName(const std::string& name) {
    if (::shm_unlink(name.c_str()) != 0) {
        const int error = errno;
        if (error == ENOENT)
            throw AreaError("there is no area named " + name);
        throw AreaError(reason("cannot remove the area " + name, error));
    }
}

} // namespace zavrix

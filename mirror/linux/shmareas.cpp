#include "linux/shmareas.h"

#include "flightdata/busguard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix::mirror {
namespace {

// Readable by other users, as the simulator's own area: cockpit drivers may run under an
// account of their own.
constexpr mode_t kAreaMode = 0644;

} // namespace

ShmAreas::~ShmAreas() {
    clear();
}

bool ShmAreas::create(const std::string& name, std::span<const std::uint8_t> content, Area& area) {
    // Another user's file, a link, a FIFO or a folder at the name is not ours to replace.
    struct stat existing {};
    if (::lstat((m_folder + name).c_str(), &existing) == 0 &&
        (!S_ISREG(existing.st_mode) || existing.st_uid != ::geteuid())) {
        if (!m_refused[name])
            m_say(name + ": " + m_folder + name +
                  " is another user's file or not a file; left alone, not mirrored");
        m_refused[name] = true;
        return false;
    }
    // Made whole under a hidden name and then moved over the name, so that a reader never sees
    // it empty and a link someone put there is replaced, never followed.
    const std::string hidden =
        m_folder + ".zavrix-mirror-" + std::to_string(::getpid()) + "-" + name;
    ::unlink(hidden.c_str());
    FileDescriptor fd(
        ::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kAreaMode));
    if (!fd) {
        m_say(name + ": cannot create the area: " + std::strerror(errno));
        return false;
    }
    void* base = MAP_FAILED;
    if (::fchmod(fd.get(), kAreaMode) == 0 &&
        ::ftruncate(fd.get(), static_cast<off_t>(content.size())) == 0)
        base = ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    struct stat info {};
    if (base == MAP_FAILED || ::fstat(fd.get(), &info) != 0) {
        m_say(name + ": cannot size the area to " + std::to_string(content.size()) +
              " bytes: " + std::strerror(errno));
        if (base != MAP_FAILED)
            ::munmap(base, content.size());
        ::unlink(hidden.c_str());
        return false;
    }
    std::memcpy(base, content.data(), content.size());
    if (std::rename(hidden.c_str(), (m_folder + name).c_str()) != 0) {
        m_say(name + ": cannot create the area: " + std::strerror(errno));
        ::munmap(base, content.size());
        ::unlink(hidden.c_str());
        return false;
    }
    m_refused.erase(name);
    area.fd = std::move(fd);
    area.base = base;
    area.device = info.st_dev;
    area.inode = info.st_ino;
    return true;
}

bool ShmAreas::write(Area& area, std::span<const std::uint8_t> content,
                     std::span<const Range> changed, bool whole) {
    // Whoever may write the file may also cut it short (a second zavrix-feed on the name does),
    // and touching a page past its end raises SIGBUS. The size is looked at first, so that a file
    // already cut is never touched. That leaves the moment between the look and the copy, and no
    // lock of ours binds another process (it truncates without asking), so a look under a lock
    // would not close it: each copy is guarded as well, and a fault in it is the area lost.
    struct stat info {};
    if (::fstat(area.fd.get(), &info) != 0 || static_cast<std::size_t>(info.st_size) != area.size)
        return false;
    auto* target = static_cast<std::uint8_t*>(area.base);
    if (whole) {
        // Only what differs: a reader copying meanwhile sees fewer bytes move.
        m_held.resize(content.size());
        if (!copyGuardedAgainstBusError(m_held.data(), target, content.size()))
            return false;
        for (std::size_t at = 0; at < content.size();) {
            std::size_t end = at;
            while (end < content.size() && m_held[end] != content[end])
                ++end;
            if (end > at && !copyGuardedAgainstBusError(target + at, content.data() + at, end - at))
                return false;
            at = end + 1;
        }
        return true;
    }
    for (const Range& range : changed)
        if (!copyGuardedAgainstBusError(target + range.offset, content.data() + range.offset,
                                        range.length))
            return false;
    return true;
}

void ShmAreas::release(const std::string& name, Area& area, const std::string& why) {
    ::munmap(area.base, area.size);
    area.fd.reset();
    // Only our own file: a new simulator or another tool may have made the name since.
    struct stat info {};
    if (::lstat((m_folder + name).c_str(), &info) == 0 && info.st_dev == area.device &&
        info.st_ino == area.inode)
        ::unlink((m_folder + name).c_str());
    if (!why.empty())
        m_say(name + ": removed (" + why + ")");
}

} // namespace zavrix::mirror

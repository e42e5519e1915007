#include "flightdata/posixsharedmemory.h"

#include "common/filedescriptor.h"
#include "common/stablecopy.h"

#include "flightdata/busguard.h"

#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcArea, "zavrix.area", QtWarningMsg)

namespace zavrix {
namespace {

struct AreaIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    friend bool operator==(const AreaIdentity&, const AreaIdentity&) = default;
};

bool identify(int fd, AreaIdentity& identity) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    identity = {info.st_dev, info.st_ino, info.st_size};
    return true;
}

enum class OpenResult { Opened, Missing, NotAnArea };

// Opens the name without ever blocking or following a link: any local user can put a FIFO (an
// open of which waits for a writer for ever), a device or a symbolic link at a name in /dev/shm.
// Only a regular file is a shared-memory area.
OpenResult openArea(const std::string& name, FileDescriptor& fd) {
    const int opened = ::shm_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    const int error = errno;
    fd.reset(opened);
    if (!fd)
        return error == ELOOP ? OpenResult::NotAnArea : OpenResult::Missing;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        fd.reset();
        return OpenResult::NotAnArea;
    }
    return OpenResult::Opened;
}

class PosixView final : public SharedMemoryView {
public:
    PosixView(std::string name, FileDescriptor fd, void* base, AreaIdentity identity)
        : m_name(std::move(name))
        , m_fd(std::move(fd))
        , m_base(base)
        , m_identity(identity) {}
    ~PosixView() override { ::munmap(m_base, static_cast<std::size_t>(m_identity.size)); }
    PosixView(const PosixView&) = delete;
    PosixView& operator=(const PosixView&) = delete;

    std::size_t size() const override { return static_cast<std::size_t>(m_identity.size); }

    bool copyPrefix(std::span<std::byte> out) const override {
        if (out.size() > size())
            return false;
        // The simulator may shrink the area in place at any time. Past the file's current end a
        // page either faults or reads as zeros, so the size that counts is today's, not the
        // mapped one. What the guard still catches is a shrink between this check and the copy.
        struct stat info {};
        if (::fstat(m_fd.get(), &info) != 0 || static_cast<std::size_t>(info.st_size) < out.size())
            return false;
        if (!copyGuardedAgainstBusError(out.data(), m_base, out.size()))
            return false;
        // The simulator writes without any lock: copy until two copies agree. A writer that
        // never pauses still gets its copy.
        m_secondCopy.resize(out.size());
        return copyUntilAgreed(out, std::span(m_secondCopy), [&](std::byte* to) {
                   return copyGuardedAgainstBusError(to, m_base, out.size());
               }) != CopyOutcome::Failed;
    }

    Standing standing() const override {
        AreaIdentity ours;
        if (!identify(m_fd.get(), ours) || ours.size != m_identity.size)
            return Standing::Replaced;
        FileDescriptor fd;
        if (openArea(m_name, fd) != OpenResult::Opened)
            return Standing::NameGone; // or it is no area: either way, no simulator behind it
        AreaIdentity current;
        const bool known = identify(fd.get(), current);
        return known && (current.device != ours.device || current.inode != ours.inode)
                   ? Standing::Replaced
                   : Standing::Live;
    }

private:
    std::string m_name;
    FileDescriptor m_fd;
    void* m_base;
    AreaIdentity m_identity;
    mutable std::vector<std::byte> m_secondCopy;
};

} // namespace

PosixSharedMemory::PosixSharedMemory(std::string name)
    : m_name(std::move(name)) {
    if (m_name.empty() || m_name.front() != '/')
        m_name.insert(m_name.begin(), '/');
}

std::unique_ptr<SharedMemoryView> PosixSharedMemory::open() {
    FileDescriptor fd;
    switch (openArea(m_name, fd)) {
    case OpenResult::Missing:
        m_warnedNotAnArea = false;
        return nullptr;
    case OpenResult::NotAnArea:
        if (!m_warnedNotAnArea) {
            qCWarning(lcArea).nospace()
                << "/dev/shm" << m_name.c_str()
                << " is not a shared-memory area (a link, FIFO or device); waiting for the "
                   "simulator to create a real one";
            m_warnedNotAnArea = true;
        }
        return nullptr;
    case OpenResult::Opened:
        break;
    }
    m_warnedNotAnArea = false;
    AreaIdentity identity;
    // An empty area cannot be mapped; the simulator may not have sized it yet.
    if (!identify(fd.get(), identity) || identity.size <= 0)
        return nullptr;
    void* base = ::mmap(nullptr, static_cast<std::size_t>(identity.size), PROT_READ, MAP_SHARED,
                        fd.get(), 0);
    if (base == MAP_FAILED)
        return nullptr;
    return std::make_unique<PosixView>(m_name, std::move(fd), base, identity);
}

} // namespace zavrix

#include "posixsharedmemory.h"

#include <csetjmp>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

// SA_NODEFER keeps SIGBUS unblocked inside the handler, so the jump need not save the signal
// mask (which would cost a system call per copy).
// Reading a mapping whose file was truncated after we mapped it raises SIGBUS. The simulator
// may do that at any time, so copies run under a guard that turns the fault into a failed copy.
thread_local sigjmp_buf* t_copyGuard = nullptr;

void onBusError(int signal, siginfo_t* info, void* context) {
    if (t_copyGuard)
        siglongjmp(*t_copyGuard, 1);
    // Not ours: restore the default action and let the fault happen again.
    (void)info;
    (void)context;
    ::signal(signal, SIG_DFL);
}

void installBusErrorGuard() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, nullptr) == 0;
    }();
    (void)installed;
}

bool guardedCopy(void* destination, const void* source, std::size_t length) {
    sigjmp_buf guard;
    if (sigsetjmp(guard, 0) != 0) {
        t_copyGuard = nullptr;
        return false;
    }
    t_copyGuard = &guard;
    std::memcpy(destination, source, length);
    t_copyGuard = nullptr;
    return true;
}

class PosixView final : public SharedMemoryView {
public:
    PosixView(std::string name, int fd, void* base, AreaIdentity identity)
        : m_name(std::move(name))
        , m_fd(fd)
        , m_base(base)
        , m_identity(identity) {}
    ~PosixView() override {
        ::munmap(m_base, static_cast<std::size_t>(m_identity.size));
        ::close(m_fd);
    }
    PosixView(const PosixView&) = delete;
    PosixView& operator=(const PosixView&) = delete;

    std::size_t size() const override { return static_cast<std::size_t>(m_identity.size); }

    bool copyPrefix(std::span<std::byte> out) const override {
        if (out.size() > size())
            return false;
        return guardedCopy(out.data(), m_base, out.size());
    }

    bool isStale() const override {
        AreaIdentity ours;
        if (!identify(m_fd, ours) || ours.size != m_identity.size)
            return true;
        const int fd = ::shm_open(m_name.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0)
            return false; // the name is gone: keep the last area we had
        AreaIdentity current;
        const bool known = identify(fd, current);
        ::close(fd);
        return known && (current.device != ours.device || current.inode != ours.inode);
    }

private:
    std::string m_name;
    int m_fd;
    void* m_base;
    AreaIdentity m_identity;
};

} // namespace

PosixSharedMemory::PosixSharedMemory(std::string name)
    : m_name(std::move(name)) {
    if (m_name.empty() || m_name.front() != '/')
        m_name.insert(m_name.begin(), '/');
}

std::unique_ptr<SharedMemoryView> PosixSharedMemory::open() {
    installBusErrorGuard();
    const int fd = ::shm_open(m_name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    AreaIdentity identity;
    // An empty area cannot be mapped; the simulator may not have sized it yet.
    if (!identify(fd, identity) || identity.size <= 0) {
        ::close(fd);
        return nullptr;
    }
    void* base =
        ::mmap(nullptr, static_cast<std::size_t>(identity.size), PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixView>(m_name, fd, base, identity);
}

} // namespace zavrix

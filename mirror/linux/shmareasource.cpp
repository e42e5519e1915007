#include "linux/shmareasource.h"

#include "common/stablecopy.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix::mirror {
namespace {

// While the area is missing, look for it this often (ms): a simulator start is not a matter of
// microseconds, and the sender's loop runs every 2 ms.
constexpr std::int64_t kOpenRetryMs = 100;

} // namespace

ShmAreaSource::ShmAreaSource(std::string folder, std::string name, std::uint32_t maxSize)
    : m_path(folder + "/" + name)
    , m_name(std::move(name))
    , m_maxSize(maxSize) {}

ShmAreaSource::~ShmAreaSource() {
    unmap();
}

bool ShmAreaSource::open() {
    // Never blocks on a FIFO nor follows a link someone put at the name.
    FileDescriptor fd(::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
        return false;
    const auto mapped = static_cast<std::size_t>(info.st_size);
    void* base = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED)
        return false;
    m_fd = std::move(fd);
    m_base = static_cast<const std::uint8_t*>(base);
    m_mapped = mapped;
    m_size = m_maxSize ? std::min<std::size_t>(m_maxSize, mapped) : mapped;
    m_copy.assign(m_size, 0);
    m_again.assign(m_size, 0);
    return true;
}

void ShmAreaSource::unmap() {
    if (m_base)
        ::munmap(const_cast<std::uint8_t*>(m_base), m_mapped);
    m_fd.reset();
    m_base = nullptr;
    m_mapped = m_size = 0;
}

std::optional<std::span<const std::uint8_t>> ShmAreaSource::poll(std::int64_t nowMs) {
    if (m_fd) {
        // Removed (no link left) or resized: the area we hold is no longer the simulator's.
        struct stat info {};
        if (::fstat(m_fd.get(), &info) != 0 || info.st_nlink == 0 ||
            static_cast<std::size_t>(info.st_size) != m_mapped) {
            unmap();
        }
    }
    if (!m_fd) {
        if (nowMs < m_nextOpenMs)
            return std::nullopt;
        if (!open()) {
            m_nextOpenMs = nowMs + kOpenRetryMs;
            return std::nullopt;
        }
    } else if (std::memcmp(m_base, m_copy.data(), m_size) == 0) {
        return std::span<const std::uint8_t>(m_copy);
    }
    // The writer holds no lock: copy until two copies agree, so that a copy rarely mixes two
    // of its writes (and a receiver never keeps such a mix for longer than the next change).
    copyViewUntilAgreed(std::span(m_copy), std::span(m_again), m_base);
    return std::span<const std::uint8_t>(m_copy);
}

} // namespace zavrix::mirror

/*
 * Creates a POSIX shared-memory area under a given name, keeps it mapped for writing, and removes
 * both mapping and name when the object ends. The constructor, a restart and a resize each end in
 * map(), which sets the one base pointer that write() copies through. That pointer and the stored
 * size belong together, so the old mapping is released before either changes. Copying is disabled
 * because a second owner would unmap and unlink the same area again.
 */
#pragma once

// A real POSIX shared-memory area, created the way the simulator creates its own, for tests.

#include <QUuid>

#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zavrix::test {

// Twelve hex digits of a fresh UUID keep tests that run at once from meeting in one name; Id128
// leaves out braces and hyphens, and the leading slash is the portable form for shm_open.
inline std::string uniqueAreaName() {
    return "/zavrix-test-" + QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
}

// Whether an area of that name is there now, whoever made it.
inline bool areaExists(const std::string& name) {
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

class TestArea {
public:
    TestArea(std::string name, std::size_t size)
        : m_name(std::move(name)) {
        create(size);
    }
    ~TestArea() {
        unmap();
        ::shm_unlink(m_name.c_str());
    }
    TestArea(const TestArea&) = delete;
    TestArea& operator=(const TestArea&) = delete;

    const std::string& name() const { return m_name; }
    std::size_t size() const { return m_size; }

    void write(std::span<const std::byte> bytes, std::size_t offset = 0) {
        if (offset + bytes.size() > m_size)
            throw std::out_of_range("write past the test area");
        std::memcpy(static_cast<std::byte*>(m_base) + offset, bytes.data(), bytes.size());
    }

    // What the simulator does on a restart: remove the name, then create a new area under it.
    void recreate(std::size_t size) {
        unmap();
        ::shm_unlink(m_name.c_str());
        create(size);
    }

    void resize(std::size_t size) {
        const int fd = ::shm_open(m_name.c_str(), O_RDWR, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
            throw std::runtime_error("cannot resize test area");
        ::close(fd);
        // munmap needs the length the old mapping was made with, so this comes before m_size takes
        // the new value.
        unmap();
        m_size = size;
        map();
    }

private:
    void create(std::size_t size) {
        // O_EXCL makes a name that is already taken an error, so a test never adopts an area
        // somebody else made.
        const int fd = ::shm_open(m_name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot create test area " + m_name);
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot size test area");
        }
        ::close(fd);
        m_size = size;
        map();
    }
    void map() {
        const int fd = ::shm_open(m_name.c_str(), O_RDWR, 0600);
        // mmap refuses a length of zero, so an empty area keeps a null base, which unmap() skips.
        // The mapping stays valid after the descriptor is closed.
        m_base =
            m_size ? ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
        ::close(fd);
        if (m_base == MAP_FAILED)
            throw std::runtime_error("cannot map test area");
    }
    void unmap() {
        if (m_base)
            ::munmap(m_base, m_size);
        m_base = nullptr;
    }

    std::string m_name;
    std::size_t m_size = 0;
    void* m_base = nullptr;
};

} // namespace zavrix::test

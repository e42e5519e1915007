#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace zavrix::recording {

// Where a reader takes a recording's bytes from, a piece at a time: a chunk's header, then its
// payload. A file is read with pread, never mapped, because another program may cut it short
// while it is read: a read past its new end then gives fewer bytes, which the reader reports
// as a cut-off recording, where touching a mapping there would kill the process (SIGBUS).
class Source {
public:
    virtual ~Source() = default;
    // The size when opened, bytes; a reader reads no further.
    virtual std::uint64_t size() const = 0;
    // Fills into with the bytes from offset on; fewer only where the source now ends (or
    // cannot be read any more). Returns how many.
    virtual std::size_t read(std::uint64_t offset, std::span<std::byte> into) const = 0;
};

// Bytes already in memory (tests, a file read whole). They must outlive the source.
class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::byte> bytes)
        : m_bytes(bytes) {}
    std::uint64_t size() const override { return m_bytes.size(); }
    std::size_t read(std::uint64_t offset, std::span<std::byte> into) const override {
        if (offset >= m_bytes.size())
            return 0;
        const std::size_t count = std::min<std::uint64_t>(into.size(), m_bytes.size() - offset);
        std::memcpy(into.data(), m_bytes.data() + offset, count);
        return count;
    }

private:
    std::span<const std::byte> m_bytes;
};

} // namespace zavrix::recording

#pragma once

// The sender's view of one area in /dev/shm: whatever wrote it (the bridge under Proton, the
// simulator stand-in zavrix-feed), followed as it comes and goes.

#include "core/mirrorends.h"

#include "common/filedescriptor.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zavrix::mirror {

class ShmAreaSource final : public AreaSource {
public:
    // maxSize: mirror at most this many bytes of the area (0: all of it). folder: /dev/shm, or
    // another for tests.
    ShmAreaSource(std::string folder, std::string name, std::uint32_t maxSize);
    ~ShmAreaSource() override;
    ShmAreaSource(const ShmAreaSource&) = delete;
    ShmAreaSource& operator=(const ShmAreaSource&) = delete;

    std::optional<std::span<const std::uint8_t>> poll(std::int64_t nowMs) override;
    const std::string& name() const override { return m_name; }

private:
    bool open();
    void unmap();

    std::string m_path;
    std::string m_name;
    std::uint32_t m_maxSize;
    FileDescriptor m_fd;
    const std::uint8_t* m_base = nullptr;
    std::size_t m_mapped = 0;
    std::size_t m_size = 0;
    std::vector<std::uint8_t> m_copy;
    std::vector<std::uint8_t> m_again;
    std::int64_t m_nextOpenMs = 0;
};

} // namespace zavrix::mirror

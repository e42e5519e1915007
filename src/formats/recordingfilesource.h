#pragma once

#include "common/filedescriptor.h"
#include "formats/recordingsource.h"

#include <string>

#include <sys/stat.h>

namespace zavrix::recording {

// A recording file opened read-only and read with pread. It stays readable while the object
// lives, even if the file is renamed or removed; if another program shortens it, reads past
// the new end come back short (see Source).
class FileSource final : public Source {
public:
    // False with error() when the file cannot be opened or is not a regular file.
    bool open(const std::string& path);
    // The same for a name given from outside, inside a folder: a link is not followed, and a
    // FIFO or device is refused without waiting for a writer.
    bool openIn(int directoryFd, const std::string& name);

    std::uint64_t size() const override { return m_size; }
    std::size_t read(std::uint64_t offset, std::span<std::byte> into) const override;
    // The opened file's status (device, inode, size, times) as it was opened.
    const struct stat& status() const { return m_status; }
    const std::string& error() const { return m_error; }

private:
    bool take(FileDescriptor fd);

    FileDescriptor m_fd;
    std::uint64_t m_size = 0;
    struct stat m_status {};
    std::string m_error;
};

} // namespace zavrix::recording

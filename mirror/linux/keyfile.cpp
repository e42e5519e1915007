// The key file on POSIX: readKey()'s platform half (core/mirrorkey.h).

#include "core/mirrorkey.h"

#include "common/filedescriptor.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix::mirror {

Result<KeyFileContent> readKeyFileContent(const std::string& path, std::size_t maxBytes) {
    using Read = Result<KeyFileContent>;
    // O_NONBLOCK: an open of a FIFO for reading waits for a writer for ever, and a program that
    // hangs before it listens says nothing. A link is followed, as it always was (a key kept
    // elsewhere may be linked into ~/.config): what it leads to is what fstat checks.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return Read::failure(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return Read::failure(std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        return Read::failure("it is a folder, not a file");
    if (!S_ISREG(info.st_mode))
        return Read::failure("it is not a regular file (a FIFO, a device or a socket)");
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxBytes)
        return Read::failure("it is " + std::to_string(info.st_size) +
                             " bytes, and a key file holds 64 characters");
    KeyFileContent content;
    content.mode = static_cast<unsigned>(info.st_mode & 07777);
    // One more than the bound: a file that grew since fstat is refused too.
    content.text.resize(maxBytes + 1);
    std::size_t got = 0;
    while (got < content.text.size()) {
        const ssize_t read = ::read(fd.get(), content.text.data() + got, content.text.size() - got);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return Read::failure(std::strerror(errno));
        if (read == 0)
            break;
        got += static_cast<std::size_t>(read);
    }
    if (got > maxBytes)
        return Read::failure("it is more than " + std::to_string(maxBytes) +
                             " bytes, and a key file holds 64 characters");
    content.text.resize(got);
    return content;
}

} // namespace zavrix::mirror

// The key file on Windows: readKey()'s platform half (core/mirrorkey.h). Windows has no
// permission bits (an ACL says who may read a file), so only the kind and the size are checked.

#include "core/mirrorkey.h"

#include "src/errortext.h"
#include "src/ownedhandle.h"

namespace zavrix::mirror {

Result<KeyFileContent> readKeyFileContent(const std::string& path, std::size_t maxBytes) {
    using Read = Result<KeyFileContent>;
    // A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS: asked for, so that it can
    // be told apart from a file that cannot be read.
    const bridge::OwnedHandle file(bridge::handleOrNull(
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    if (!file)
        return Read::failure(bridge::errorText(GetLastError()));
    // A named pipe or a device would make ReadFile wait.
    if (GetFileType(file.get()) != FILE_TYPE_DISK)
        return Read::failure("it is not a regular file (a pipe or a device)");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info))
        return Read::failure(bridge::errorText(GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Read::failure("it is a folder, not a file");
    const std::uint64_t size =
        static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    if (size > maxBytes)
        return Read::failure("it is " + std::to_string(size) +
                             " bytes, and a key file holds 64 characters");
    KeyFileContent content;
    // One more than the bound: a file that grew since it was looked at is refused too.
    content.text.resize(maxBytes + 1);
    std::size_t got = 0;
    while (got < content.text.size()) {
        DWORD read = 0;
        if (!ReadFile(file.get(), content.text.data() + got,
                      static_cast<DWORD>(content.text.size() - got), &read, nullptr))
            return Read::failure(bridge::errorText(GetLastError()));
        if (read == 0)
            break;
        got += read;
    }
    if (got > maxBytes)
        return Read::failure("it is more than " + std::to_string(maxBytes) +
                             " bytes, and a key file holds 64 characters");
    content.text.resize(got);
    return content;
}

} // namespace zavrix::mirror

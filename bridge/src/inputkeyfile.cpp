#include "src/inputkeyfile.h"

#include "src/errortext.h"
#include "src/ownedhandle.h"

#include <windows.h>

#include <bcrypt.h>
#include <sddl.h>

#include <cstdlib>
#include <memory>

namespace zavrix::bridge {
namespace {

// Key file paths are handed to readKey(), which opens them as ANSI paths.
std::wstring wideAnsi(const std::string& text) {
    const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), length);
    wide.resize(wide.size() - 1);
    return wide;
}

std::string narrowAnsi(const std::wstring& text) {
    const int length =
        WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, narrow.data(), length, nullptr, nullptr);
    narrow.resize(narrow.size() - 1);
    return narrow;
}

struct LocalFreer {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

// Read and write for the file's owner alone, nothing inherited. Wine turns a security
// descriptor into the file's Unix mode, and an entry for a SID of this process's token would
// give the Unix group the same bits as the owner (0640 after the umask): the one entry names
// OWNER RIGHTS (S-1-3-4), made the descriptor's owner, which Wine maps to the owner's bits only
// (mode 600). Only ever used under Wine, beside the server on one PC.
std::unique_ptr<void, LocalFreer> ownerOnly() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"O:S-1-3-4D:P(A;;FRFW;;;S-1-3-4)", SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return std::unique_ptr<void, LocalFreer>(descriptor);
}

Verdict makeFolders(const std::wstring& folder) {
    if (folder.empty())
        return kAccepted;
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return kAccepted;
    const auto slash = folder.find_last_of(L"\\/");
    if (slash != std::wstring::npos && slash > 0)
        if (const Verdict parent = makeFolders(folder.substr(0, slash)); !parent)
            return parent;
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Verdict::failure("cannot make the folder: " + errorText(GetLastError()));
    return kAccepted;
}

} // namespace

Result<std::string> sharedInputKeyPath(const WineHost& wine) {
    const std::string path =
        mirror::defaultInputKeyPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    if (path.empty())
        return Result<std::string>::failure(
            "no Linux home folder known (HOME is not set); give --key-file");
    const auto windowsPath = wine.windowsPath(path);
    if (!windowsPath)
        return Result<std::string>::failure("Wine cannot reach " + path + "; give --key-file");
    return narrowAnsi(*windowsPath);
}

Verdict makeKeyFile(const std::string& path, const std::string& text) {
    const std::wstring target = wideAnsi(path);
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES)
        return kAccepted;
    const auto slash = target.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        if (const Verdict folders = makeFolders(target.substr(0, slash)); !folders)
            return folders;
    const auto descriptor = ownerOnly();
    if (!descriptor)
        return Verdict::failure("cannot describe a file for this user alone: " +
                                errorText(GetLastError()));
    SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
    const std::wstring temporary = target + L".new-" + std::to_wstring(GetCurrentProcessId());
    bool written = false;
    {
        const OwnedHandle file(
            handleOrNull(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr)));
        if (!file)
            return Verdict::failure(errorText(GetLastError()));
        DWORD done = 0;
        written =
            WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
            done == text.size() && FlushFileBuffers(file.get());
    }
    const DWORD writeError = GetLastError();
    const bool linked = written && (CreateHardLinkW(target.c_str(), temporary.c_str(), nullptr) ||
                                    GetLastError() == ERROR_ALREADY_EXISTS);
    const DWORD linkError = GetLastError();
    DeleteFileW(temporary.c_str());
    if (!written)
        return Verdict::failure(errorText(writeError));
    if (!linked)
        return Verdict::failure(errorText(linkError));
    return kAccepted;
}

mirror::Key freshKey() {
    mirror::Key key{};
    if (BCryptGenRandom(nullptr, key.data(), static_cast<ULONG>(key.size()),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
        std::abort(); // no random source: no key worth the name
    return key;
}

} // namespace zavrix::bridge

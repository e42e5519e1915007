// rand_s, for temporary names nobody can make ahead of us.
#define _CRT_RAND_S

#include "src/areafile.h"

#include "src/errortext.h"

#include <aclapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zavrix::bridge {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A name taken by chance (or on purpose) is passed over for another.
constexpr int kTemporaryNameAttempts = 16;

std::optional<AreaFile::Identity> identityOf(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info))
        return std::nullopt;
    return AreaFile::Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

bool markForDeletion(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

bool isMissing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

std::string randomSuffix() {
    unsigned int value = 0;
    if (rand_s(&value) != 0)
        value = static_cast<unsigned int>(GetTickCount64());
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

} // namespace

AreaFile::AreaFile(std::string areaName, std::string linuxPath, std::wstring windowsPath)
    : m_areaName(std::move(areaName))
    , m_linuxPath(std::move(linuxPath))
    , m_windowsPath(std::move(windowsPath)) {}

AreaFile::~AreaFile() {
    letGo();
}

std::string AreaFile::describe(const char* what, const std::string& path, DWORD code) const {
    return m_areaName + ": " + what + " " + path + ": " + errorText(code);
}

std::string AreaFile::refusal(const char* why) const {
    return m_areaName + ": " + m_linuxPath + " " + why + "; leaving it as it is";
}

bool AreaFile::create(std::uint32_t size, std::string& error) {
    letGo();
    m_identity.reset();
    // Beside NAME, so that the move is a rename within one file system. The dot keeps it out of
    // the way: no area name begins with one.
    const auto folderEnd = m_windowsPath.find_last_of(L'\\');
    const auto linuxFolderEnd = m_linuxPath.find_last_of('/');
    const std::string stem = "." + m_areaName + ".bridge-" + std::to_string(GetCurrentProcessId());
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const std::string name = stem + "-" + randomSuffix();
        m_temporaryLinuxPath = m_linuxPath.substr(0, linuxFolderEnd + 1) + name;
        const std::wstring path =
            m_windowsPath.substr(0, folderEnd + 1) + std::wstring(name.begin(), name.end());
        // CREATE_NEW is O_CREAT|O_EXCL under Wine: it never follows a link, never opens a FIFO.
        m_handle.reset(
            handleOrNull(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll,
                                     nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)));
        if (m_handle)
            break;
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
            error = describe("cannot create", m_temporaryLinuxPath, code);
            return false;
        }
    }
    if (!m_handle) {
        error =
            describe("cannot create a new file such as", m_temporaryLinuxPath, ERROR_FILE_EXISTS);
        return false;
    }
    m_size = 0;
    if (!grow(size, error)) {
        letGo();
        return false;
    }
    return true;
}

bool AreaFile::grow(std::uint32_t size, std::string& error) {
    if (size <= m_size)
        return true;
    LARGE_INTEGER end;
    end.QuadPart = size;
    if (!SetFilePointerEx(m_handle.get(), end, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(m_handle.get())) {
        error = describe("cannot size", m_linuxPath, GetLastError());
        return false;
    }
    m_size = size;
    return true;
}

bool AreaFile::isOfThisUser(HANDLE file) const {
    // Wine gives a file of the user it runs as that user's SID as owner, any other user's file
    // another SID, whatever the permissions: root, too, can tell its files from others'.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool ours = false;
    HANDLE opened = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) {
        const OwnedHandle token(opened);
        DWORD length = 0;
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &length);
        std::vector<BYTE> buffer(length);
        if (length && GetTokenInformation(token.get(), TokenUser, buffer.data(), length, &length))
            ours = EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, owner);
    }
    LocalFree(descriptor);
    return ours;
}

bool AreaFile::nameIsReplaceable(std::string& error) const {
    // Only looked at, never read or written. Opening follows a link, so a link is judged by
    // what it leads to; Wine opens without blocking, so a FIFO cannot hold us up.
    const OwnedHandle existing(handleOrNull(
        CreateFileW(m_windowsPath.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    if (!existing) {
        const DWORD code = GetLastError();
        // Nothing there, or a link to nothing: the move replaces the link alone.
        if (isMissing(code))
            return true;
        if (code == ERROR_ACCESS_DENIED)
            error = refusal("is another user's file (or a link to one)");
        else
            error = describe("cannot look at", m_linuxPath, code);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = GetFileType(existing.get()) == FILE_TYPE_DISK &&
                         GetFileInformationByHandle(existing.get(), &info) &&
                         !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    const bool ours = isOfThisUser(existing.get());
    if (!regular) {
        error = refusal("is not a regular file (a FIFO, device or folder)");
        return false;
    }
    if (!ours) {
        error = refusal("is another user's file (or a link to one)");
        return false;
    }
    return true;
}

bool AreaFile::takeName(std::string& error) {
    // Root may replace anyone's file in a sticky folder such as /dev/shm: the rename alone
    // would not stop it, the look first does.
    if (!nameIsReplaceable(error))
        return false;
    const std::size_t nameBytes = m_windowsPath.size() * sizeof(wchar_t);
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(rename->FileName, m_windowsPath.c_str(), nameBytes + sizeof(wchar_t));
    // Through our handle, so that Wine names the file NAME from now on, as a later bridge
    // checking the area's file expects. Under Wine this is rename(): over a link, not through.
    if (!SetFileInformationByHandle(m_handle.get(), FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size()))) {
        error = describe("cannot replace", m_linuxPath, GetLastError()) +
                " (another user's file or link?); leaving it as it is";
        return false;
    }
    m_identity = identityOf(m_handle.get());
    if (!m_identity) {
        error = describe("cannot identify", m_linuxPath, GetLastError());
        return false;
    }
    return true;
}

void AreaFile::join() {
    letGo();
    m_identity.reset();
    const OwnedHandle existing(
        handleOrNull(CreateFileW(m_windowsPath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING, 0, nullptr)));
    if (!existing)
        return;
    m_identity = identityOf(existing.get());
}

void AreaFile::letGo() {
    if (!m_handle)
        return;
    if (!holdsName())
        markForDeletion(m_handle.get());
    m_handle.reset();
    m_size = 0;
}

AreaFile::Removal AreaFile::removeName(DWORD& code) {
    if (!m_identity)
        return Removal::NotOurs;
    const Identity ours = *m_identity;
    letGo();
    m_identity.reset();
    const OwnedHandle existing(
        handleOrNull(CreateFileW(m_windowsPath.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    if (!existing) {
        code = GetLastError();
        return isMissing(code) ? Removal::Gone : Removal::Failed;
    }
    Removal result = Removal::NotOurs;
    if (identityOf(existing.get()) == ours) {
        result = markForDeletion(existing.get()) ? Removal::Removed : Removal::Failed;
        code = GetLastError();
    }
    return result;
}

} // namespace zavrix::bridge

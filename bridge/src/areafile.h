#pragma once

#include "src/ownedhandle.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zavrix::bridge {

// The Linux file behind an area, /dev/shm/NAME. Any local user can leave a link, a FIFO or a
// file of their own at a name in /dev/shm, so the file is never opened by that name for
// writing: it is made anew under a temporary name (creating fails on anything already there,
// a link included), sized and filled through its own handle, and only then moved over NAME,
// which replaces a link rather than following it. It is removed only while NAME still holds
// this very file.
class AreaFile {
public:
    // What GetFileInformationByHandle tells files apart by.
    struct Identity {
        DWORD volume = 0;
        DWORD indexHigh = 0;
        DWORD indexLow = 0;
        friend bool operator==(const Identity&, const Identity&) = default;
    };
    enum class Removal { Removed, Gone, NotOurs, Failed };

    AreaFile(std::string areaName, std::string linuxPath, std::wstring windowsPath);
    // Lets go of the file, as letGo() does.
    ~AreaFile();
    AreaFile(const AreaFile&) = delete;
    AreaFile& operator=(const AreaFile&) = delete;

    // A new file of size bytes (zeros) under a temporary name beside NAME.
    bool create(std::uint32_t size, std::string& error);
    bool grow(std::uint32_t size, std::string& error);
    // Whether what NAME holds now may be replaced: nothing, a link to nothing, or a regular
    // file of this user (a link to one included: the move replaces the link, not its target).
    bool nameIsReplaceable(std::string& error) const;
    // Moves the new file over NAME.
    bool takeName(std::string& error);
    // NAME holds the file of an earlier bridge, whose area this one joins: remember which file,
    // so that only that one is removed.
    void join();
    // Lets go of the handle; a file that never took the name is deleted.
    void letGo();
    // Removes NAME if it still holds our file; code is the error when it fails.
    Removal removeName(DWORD& code);

    bool isOpen() const { return static_cast<bool>(m_handle); }
    HANDLE handle() const { return m_handle ? m_handle.get() : INVALID_HANDLE_VALUE; }
    std::uint32_t size() const { return m_size; }
    // NAME holds our file (made here and moved there, or joined).
    bool holdsName() const { return m_identity.has_value(); }

private:
    std::string describe(const char* what, const std::string& path, DWORD code) const;
    std::string refusal(const char* why) const;
    bool isOfThisUser(HANDLE file) const;

    std::string m_areaName;
    std::string m_linuxPath;
    std::wstring m_windowsPath;
    OwnedHandle m_handle;
    std::uint32_t m_size = 0;
    std::string m_temporaryLinuxPath;
    std::optional<Identity> m_identity;
};

} // namespace zavrix::bridge

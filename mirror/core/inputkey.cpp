/*
 * Finds, writes and reads the key file that the server and the bridge on one PC share.
 * sharedInputKey() has the platform's maker put keyFileText() of a fresh key at the path, then
 * takes whatever key the file holds.
 */
#include "core/inputkey.h"

namespace zavrix::mirror {

std::string defaultInputKeyPath(const char* configHome, const char* home) {
    // A bare "/" becomes empty, so the appended "/zavrix" does not start with two slashes.
    const auto trimmed = [](std::string folder) {
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        return folder == "/" ? std::string() : folder;
    };
    std::string folder;
    if (configHome && configHome[0] == '/')
        folder = trimmed(configHome);
    else if (home && home[0] == '/')
        folder = trimmed(home) + "/.config";
    else
        return {};
    return folder + "/zavrix/" + kInputKeyFileName;
}

std::string keyFileText(const Key& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : key) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 15]);
    }
    return text + "\n";
}

Result<Key> sharedInputKey(const std::string& path, const Key& fresh, const KeyFileMaker& make) {
    if (const Verdict made = make(path, keyFileText(fresh)); !made)
        return Result<Key>::failure("cannot make the input link's key " + path + ": " +
                                    made.reason());
    // Read back even after a successful make: when the other end was first, its key counts and
    // fresh is dropped.
    const Result<std::optional<Key>> read = readKey(path, nullptr);
    if (!read)
        return Result<Key>::failure(read.reason());
    if (!*read)
        return Result<Key>::failure("cannot read the key file " + path);
    return **read;
}

} // namespace zavrix::mirror

/*
 * Turns key events into one SendInput batch and tells whether the simulator's window is in front.
 * The constructor folds the wanted name to lower case once, and simulatorInFront() folds the
 * foreground program's file name the same way before searching it. type() does not look at the
 * foreground window itself, so its caller has to ask simulatorInFront() first.
 */
#include "src/keyinjector.h"

#include "src/errortext.h"
#include "src/ownedhandle.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <vector>

namespace zavrix::bridge {
namespace {

std::wstring lowerCase(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text;
}

std::wstring widened(const std::string& text) {
    // The explicit length leaves the terminator out of the count; empty or unconvertible text
    // gives 0 and so an empty string.
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                            length);
    return wide;
}

} // namespace

KeyInjector::KeyInjector(std::string windowName)
    : m_name(lowerCase(widened(windowName))) {}

std::wstring KeyInjector::foregroundProgram() {
    const HWND window = GetForegroundWindow();
    if (!window)
        return {};
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (processId == 0)
        return {};
    const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process)
        return {};
    wchar_t path[MAX_PATH * 2] = {};
    // Goes in as the buffer's capacity in characters, comes back as the path's length without the
    // terminator.
    DWORD size = static_cast<DWORD>(std::size(path));
    if (!QueryFullProcessImageNameW(process.get(), 0, path, &size))
        return {};
    const std::wstring whole(path, size);
    const auto slash = whole.find_last_of(L"\\/");
    return slash == std::wstring::npos ? whole : whole.substr(slash + 1);
}

bool KeyInjector::simulatorInFront() {
    const std::wstring program = lowerCase(foregroundProgram());
    // An unknown foreground program counts as not in front.
    return !program.empty() && program.find(m_name) != std::wstring::npos;
}

std::string KeyInjector::type(std::span<const mirror::KeyEvent> events) {
    if (events.empty())
        return {};
    std::vector<INPUT> inputs(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        INPUT& input = inputs[i];
        input.type = INPUT_KEYBOARD;
        input.ki.wScan = events[i].scanCode;
        // Releasing an extended key, for example, gives 0x8 | 0x1 | 0x2 = 0xB.
        input.ki.dwFlags = KEYEVENTF_SCANCODE | (events[i].extended ? KEYEVENTF_EXTENDEDKEY : 0) |
                           (events[i].down ? 0 : KEYEVENTF_KEYUP);
    }
    // One call for the whole batch keeps other input from slipping in between its events.
    const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (sent == inputs.size())
        return {};
    return "the system took " + std::to_string(sent) + " of " + std::to_string(inputs.size()) +
           " key events: " + errorText(GetLastError());
}

} // namespace zavrix::bridge

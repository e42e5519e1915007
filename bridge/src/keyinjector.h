#pragma once

// Types the server's keys into the simulator with SendInput, as scan codes, so that both the
// window's messages and DirectInput see them as from a keyboard; and only while the window in
// front belongs to the simulator.

#include "core/inputplayer.h"

#include <string>

namespace zavrix::bridge {

class KeyInjector final : public mirror::KeyOutput {
public:
    // windowName: the simulator is the program whose executable's file name contains it,
    // in any case ("falcon" matches Falcon BMS.exe).
    explicit KeyInjector(std::string windowName);

    bool simulatorInFront() override;
    std::string type(std::span<const mirror::KeyEvent> events) override;

    // The executable file name of the foreground window's program; empty when none is known.
    static std::wstring foregroundProgram();

private:
    std::wstring m_name; // lower case
};

} // namespace zavrix::bridge

#pragma once

#include <windows.h>

#include <string>

namespace zavrix::bridge {

// The system's text for a Windows error code, without the line end, with the code after it.
std::string errorText(DWORD code);

} // namespace zavrix::bridge

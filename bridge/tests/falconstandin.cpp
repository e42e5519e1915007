// The simulator's stand-in for the input tests: a window that takes the focus and prints every
// key it gets, once as its window messages carry it and once as a DirectInput8 keyboard (the
// way the simulator reads keys) reports it, in the key file's numbering (extended keys from
// 0x80 up), with the time it arrived in milliseconds:
//
//   ready: window in front, dinput8 keyboard acquired
//   wm down 1e 1234.567 81234
//   di down 1e 1234.571 81234
//   wm up 1e 1274.610 81274
//
// the last number being the time the system gave the key when it was typed (ms).
//
// Built twice: falcon-standin.exe, the simulator, and zavrix-other-window.exe, a program that
// is not, which takes the focus away from it. Ends on Ctrl+C or when its window is closed.

#define DIRECTINPUT_VERSION 0x0800
#include <windows.h>

#include <dinput.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace {

IDirectInputDevice8W* g_keyboard = nullptr;
DWORD g_mainThread = 0;
double g_tickMs = 0;

double nowMs() {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) * g_tickMs;
}

// stamp: the system's time of the key (ms), as the message or DirectInput carries it.
void print(const char* source, bool down, unsigned code, unsigned long stamp) {
    std::printf("%s %s %02x %.3f %lu\n", source, down ? "down" : "up", code, nowMs(), stamp);
    std::fflush(stdout);
}

void readDirectInput() {
    if (!g_keyboard)
        return;
    DIDEVICEOBJECTDATA data[64];
    while (true) {
        DWORD count = 64;
        const HRESULT result =
            g_keyboard->GetDeviceData(sizeof(DIDEVICEOBJECTDATA), data, &count, 0);
        if (result == DIERR_INPUTLOST || result == DIERR_NOTACQUIRED) {
            g_keyboard->Acquire();
            return;
        }
        if (FAILED(result) || count == 0)
            return;
        for (DWORD i = 0; i < count; ++i)
            print("di", (data[i].dwData & 0x80) != 0, data[i].dwOfs, data[i].dwTimeStamp);
    }
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP: {
        const unsigned scan = (static_cast<unsigned>(lParam) >> 16) & 0xff;
        const bool extended = (static_cast<unsigned>(lParam) >> 24) & 1;
        print("wm", message == WM_KEYDOWN || message == WM_SYSKEYDOWN, scan | (extended ? 0x80 : 0),
              static_cast<unsigned long>(GetMessageTime()));
        return 0; // no system menu for Alt
    }
    case WM_TIMER:
        readDirectInput();
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

BOOL WINAPI onConsoleControl(DWORD) {
    PostThreadMessageW(g_mainThread, WM_QUIT, 0, 0);
    return TRUE;
}

} // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_tickMs = 1000.0 / static_cast<double>(frequency.QuadPart);
    g_mainThread = GetCurrentThreadId();
    SetConsoleCtrlHandler(onConsoleControl, TRUE);

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"ZavrixStandIn";
    RegisterClassW(&windowClass);
    const HWND window = CreateWindowExW(0, L"ZavrixStandIn", L"stand-in", WS_OVERLAPPEDWINDOW, 0, 0,
                                        320, 200, nullptr, nullptr, instance, nullptr);
    if (!window) {
        std::printf("cannot make a window: %lu\n", GetLastError());
        return 1;
    }
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    SetFocus(window);

    const char* directInput = "dinput8 keyboard acquired";
    IDirectInput8W* input = nullptr;
    if (FAILED(DirectInput8Create(instance, DIRECTINPUT_VERSION, IID_IDirectInput8W,
                                  reinterpret_cast<void**>(&input), nullptr)) ||
        FAILED(input->CreateDevice(GUID_SysKeyboard, &g_keyboard, nullptr))) {
        directInput = "no dinput8 keyboard";
        g_keyboard = nullptr;
    } else {
        DIPROPDWORD buffer{};
        buffer.diph.dwSize = sizeof buffer;
        buffer.diph.dwHeaderSize = sizeof buffer.diph;
        buffer.diph.dwHow = DIPH_DEVICE;
        buffer.dwData = 1024;
        if (FAILED(g_keyboard->SetDataFormat(&c_dfDIKeyboard)) ||
            FAILED(
                g_keyboard->SetCooperativeLevel(window, DISCL_NONEXCLUSIVE | DISCL_BACKGROUND)) ||
            FAILED(g_keyboard->SetProperty(DIPROP_BUFFERSIZE, &buffer.diph)) ||
            FAILED(g_keyboard->Acquire())) {
            directInput = "dinput8 keyboard not acquired";
            g_keyboard->Release();
            g_keyboard = nullptr;
        }
    }
    SetTimer(window, 1, 1, nullptr);

    // In front once the system says so.
    for (int i = 0; i < 500 && GetForegroundWindow() != window; ++i) {
        SetForegroundWindow(window);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        Sleep(10);
    }
    std::printf("ready: %s, %s\n",
                GetForegroundWindow() == window ? "window in front" : "window NOT in front",
                directInput);
    std::fflush(stdout);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (g_keyboard) {
        g_keyboard->Unacquire();
        g_keyboard->Release();
    }
    if (input)
        input->Release();
    return 0;
}

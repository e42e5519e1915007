#pragma once

// Owners of the Windows handles and views the bridge holds, so that each is let go of in one
// place and no early return leaks one: std::unique_ptr with a deleter, as for every C handle.

#include <windows.h>

#include <memory>

namespace zavrix::bridge {

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
struct ViewUnmapper {
    void operator()(void* view) const noexcept { UnmapViewOfFile(view); }
};

// A kernel handle: a file, a file mapping, an event, a token.
using OwnedHandle = std::unique_ptr<void, HandleCloser>;
// A view of a file mapping (MapViewOfFile).
using MappedView = std::unique_ptr<void, ViewUnmapper>;

// CreateFileW fails with INVALID_HANDLE_VALUE, the others with null: both are no handle here.
inline HANDLE handleOrNull(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

} // namespace zavrix::bridge

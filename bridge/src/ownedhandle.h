#pragma once

// Owners of the Windows handles and views the bridge holds, so that each is let go of in one
// place and no early return leaks one. Move-only: a handle has exactly one owner.

#include <windows.h>

#include <utility>

namespace zavrix::bridge {

// A kernel handle (a file, a file mapping, an event, a token). CreateFileW fails with
// INVALID_HANDLE_VALUE, the others with null: both are no handle here.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) noexcept
        : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_handle, nullptr));
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    HANDLE get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != nullptr; }

    // Closes the handle held (if any) and takes handle instead.
    void reset(HANDLE handle = nullptr) noexcept {
        const HANDLE old =
            std::exchange(m_handle, handle == INVALID_HANDLE_VALUE ? nullptr : handle);
        if (old)
            CloseHandle(old);
    }

private:
    HANDLE m_handle = nullptr;
};

// A view of a file mapping (MapViewOfFile), unmapped when it goes.
class MappedView {
public:
    MappedView() = default;
    explicit MappedView(void* view) noexcept
        : m_view(view) {}
    MappedView(MappedView&& other) noexcept
        : m_view(std::exchange(other.m_view, nullptr)) {}
    MappedView& operator=(MappedView&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_view, nullptr));
        return *this;
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    ~MappedView() { reset(); }

    void* get() const noexcept { return m_view; }
    explicit operator bool() const noexcept { return m_view != nullptr; }

    void reset(void* view = nullptr) noexcept {
        if (void* old = std::exchange(m_view, view))
            UnmapViewOfFile(old);
    }

private:
    void* m_view = nullptr;
};

} // namespace zavrix::bridge

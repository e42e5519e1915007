#pragma once

#include <cstddef>

namespace zavrix {

// Copies from (or into) a shared mapping whose file may shrink under us at any time. Touching a
// page past the file's end raises SIGBUS; inside this copy the fault turns into a false return
// instead of ending the process. Callers check the area's size first, so this only catches the
// race where another process truncates the area between that check and the copy.
bool copyGuardedAgainstBusError(void* destination, const void* source, std::size_t length);

} // namespace zavrix

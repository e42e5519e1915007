#include "common/heaptrim.h"

#include <QTimer>

#include <malloc.h>

namespace zavrix {
namespace {

// Large enough that ordinary frames and JSON documents stay on the heap, small enough that
// a message the size of a 1e6-element array does not.
constexpr int LargeAllocationBytes = 256 * 1024;

} // namespace

void trimHeapSoon() {
    static bool pending = false;
    if (pending)
        return;
    pending = true;
    QTimer::singleShot(0, [] {
        pending = false;
        malloc_trim(0);
    });
}

void fixLargeAllocationThreshold() {
    // Setting it at all turns glibc's dynamic threshold off.
    mallopt(M_MMAP_THRESHOLD, LargeAllocationBytes);
}

} // namespace zavrix

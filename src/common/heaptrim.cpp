#include "common/heaptrim.h"

#include <QElapsedTimer>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <chrono>

namespace zavrix {
namespace {

// Large enough that ordinary frames and JSON documents stay on the heap, small enough that
// a message the size of a 1e6-element array does not.
constexpr int LargeAllocationBytes = 256 * 1024;
// A trim walks the whole heap; under a steady stream of calls once per this is plenty.
constexpr qint64 MinTrimSpacingMs = 100;

} // namespace

void trimHeapSoon() {
    static bool pending = false;
    static QElapsedTimer sinceLastTrim;
    if (pending)
        return;
    pending = true;
    const qint64 wait = sinceLastTrim.isValid()
                            ? std::max<qint64>(0, MinTrimSpacingMs - sinceLastTrim.elapsed())
                            : 0;
    QTimer::singleShot(std::chrono::milliseconds(wait), [] {
        pending = false;
        malloc_trim(0);
        sinceLastTrim.start();
    });
}

void fixLargeAllocationThreshold() {
    // Setting it at all turns glibc's dynamic threshold off.
    mallopt(M_MMAP_THRESHOLD, LargeAllocationBytes);
}

} // namespace zavrix

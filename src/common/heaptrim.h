#pragma once

namespace zavrix {

// glibc keeps freed heap memory for reuse and raises its mmap threshold after a large free, so
// a crowd of clients or one large message can leave the process tens of MiB larger for good.
// Call this after memory was let go in bulk: it gives the free pages back to the system once
// the event loop is idle again, however many calls came before.
void trimHeapSoon();

// Fixes glibc's mmap threshold, so that large buffers (big bus messages, WebSocket frames) are
// always mapped on their own and unmapped when freed, instead of staying on the heap.
void fixLargeAllocationThreshold();

} // namespace zavrix

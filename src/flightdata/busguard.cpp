#include "flightdata/busguard.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>

namespace zavrix {
namespace {

// The jump target of the copy running on this thread, or null. volatile, and fenced below:
// the compiler sees no reader of it between the stores around the copy (memcpy is a builtin
// that reads no globals), and without both it drops the first store at -O2, so the handler
// would find null and the process would die of the fault it was meant to survive.
thread_local sigjmp_buf* volatile t_copyGuard = nullptr;

void onBusError(int signal, siginfo_t*, void*) {
    if (sigjmp_buf* guard = t_copyGuard)
        siglongjmp(*guard, 1);
    // Not a guarded copy: restore the default action and let the fault happen again.
    ::signal(signal, SIG_DFL);
}

bool installHandler() {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    // SA_NODEFER keeps SIGBUS unblocked after the jump, so the jump need not restore the signal
    // mask (which would cost a system call per copy).
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, nullptr) == 0;
}

} // namespace

bool copyGuardedAgainstBusError(void* destination, const void* source, std::size_t length) {
    static const bool installed = installHandler();
    if (!installed) {
        // Never seen in practice; the caller's size check still covers all but the race.
        std::memcpy(destination, source, length);
        return true;
    }
    sigjmp_buf guard;
    if (sigsetjmp(guard, 0) != 0) {
        t_copyGuard = nullptr;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return false;
    }
    t_copyGuard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(destination, source, length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_copyGuard = nullptr;
    return true;
}

} // namespace zavrix

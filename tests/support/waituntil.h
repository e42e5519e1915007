#pragma once

// Waiting in a test for the condition it needs (a port open, a line printed, a message
// received), never for a fixed time: the suite runs many tests at once on a loaded machine.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QTimer>

#include <functional>

namespace zavrix::test {

// How long a condition that holds at once on an idle machine may take under the suite's load
// (60 tests at a time on 15 cores), in milliseconds.
inline constexpr int kPatienceMs = 15000;

// Runs the Qt event loop (socket data, process output, bus replies, timers, objects deleted
// later) until condition() holds; false when it still does not after timeoutMs milliseconds.
// The condition is asked first, so one that already holds returns at once.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = kPatienceMs) {
    const QDeadlineTimer deadline(timeoutMs);
    // Each turn sleeps until something arrives, and at the latest until this timer fires, for
    // conditions no event announces (a file, a shared-memory area, a child's exit): 1 ms.
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(1);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace zavrix::test

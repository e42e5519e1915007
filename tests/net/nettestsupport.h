#pragma once

// Helpers for tests that run real sockets on loopback inside one event loop.

#include "common/errorreport.h"
#include "freeport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTest>

#include <functional>
#include <vector>

namespace zavrix::test {

// Shows nothing; keeps every report for the test to look at.
class RecordingReporter : public ErrorReporter {
public:
    void present(const ErrorReport& report) override { reports.push_back(report); }
    std::vector<ErrorReport> reports;
};

// Runs the event loop until the condition holds; false after the bound (generous: the tests
// run in parallel on a small machine).
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(1);
    }
    return true;
}

} // namespace zavrix::test

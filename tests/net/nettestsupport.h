#pragma once

// Helpers for tests that run real sockets on loopback inside one event loop.

#include "common/errorreport.h"
#include "freeport.h"
#include "waituntil.h"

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

} // namespace zavrix::test

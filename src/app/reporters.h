#pragma once

#include "common/errorreport.h"

#include <cstdio>

namespace zavrix {

// Headless form of a report: written to standard error and answered OK at once.
class ConsoleReporter final : public ErrorReporter {
public:
    explicit ConsoleReporter(FILE* stream = stderr);
    void show(const ErrorReport& report) override;

private:
    FILE* m_stream;
};

// Passes reports on and knows whether one is open, so that no refresh tick starts while the
// user has not yet answered (a modal box runs a nested event loop).
class ReportTracker final : public ErrorReporter {
public:
    explicit ReportTracker(ErrorReporter& inner)
        : m_inner(inner) {}
    void show(const ErrorReport& report) override;
    bool isShowing() const { return m_open > 0; }

private:
    ErrorReporter& m_inner;
    int m_open = 0;
};

} // namespace zavrix

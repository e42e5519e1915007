#pragma once

#include "common/errorreport.h"

#include <cstdio>

namespace zavrix {

// Headless form of a report: written to standard error and answered OK at once.
class ConsoleReporter final : public ErrorReporter {
public:
    explicit ConsoleReporter(FILE* stream = stderr);
    void present(const ErrorReport& report) override;

private:
    FILE* m_stream;
};

} // namespace zavrix

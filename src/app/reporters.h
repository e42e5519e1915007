#pragma once

#include "common/errorreport.h"

#include <QString>

#include <cstdio>

namespace zavrix {

// A report as standard error shows it: "report: " and the title, then each line of the text
// indented, one line feed after each. Words that only make sense beside the window's message
// box (an OK to press, the Port box) are left out or said for the command line.
QString consoleText(const ErrorReport& report);

// Headless form of a report: written to standard error and answered OK at once.
class ConsoleReporter final : public ErrorReporter {
public:
    explicit ConsoleReporter(FILE* stream = stderr);
    void present(const ErrorReport& report) override;

private:
    FILE* m_stream;
};

} // namespace zavrix

#pragma once

#include "common/errorreport.h"

#include <functional>
#include <vector>

namespace zavrix::test {

// Keeps every report it is shown. whileShowing stands in for what a modal box's own event
// loop may deliver before the user answers.
class RecordingReporter : public ErrorReporter {
public:
    void present(const ErrorReport& report) override {
        reports.push_back(report);
        if (whileShowing)
            whileShowing();
    }
    std::vector<ErrorReport> reports;
    std::function<void()> whileShowing;
};

} // namespace zavrix::test

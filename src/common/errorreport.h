#pragma once

#include "common/failure.h"

#include <QString>

namespace zavrix {

// One modal message box: a text, a title and a single OK button.
struct ErrorReport {
    QString text;
    QString title;
    friend bool operator==(const ErrorReport&, const ErrorReport&) = default;
};

// The program's table of error reports. Lines are separated by a carriage return alone.
namespace reports {
ErrorReport windowLoad(const Failure& failure);
ErrorReport openSharedMemory(const Failure& failure);
ErrorReport frameSender(const Failure& failure);
ErrorReport fillFlightData(const Failure& failure);
ErrorReport refreshTick(const Failure& failure);
ErrorReport duplicateExecution();
// A report of our own for things the table leaves open (a failed listen, for instance).
ErrorReport general(const QString& text);
} // namespace reports

// Shows reports. Every report goes through show(), so this is the one place that knows whether
// one is open: a modal box runs a nested event loop, and no refresh tick may start (nor a second
// report of the same failure open) before the user has answered.
class ErrorReporter {
public:
    virtual ~ErrorReporter() = default;
    // Shows a report and returns once the user has answered OK.
    void show(const ErrorReport& report);
    bool isShowing() const { return m_open > 0; }

protected:
    virtual void present(const ErrorReport& report) = 0;

private:
    int m_open = 0;
};

} // namespace zavrix

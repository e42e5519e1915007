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

// Shows a report and returns once the user has answered OK.
class ErrorReporter {
public:
    virtual ~ErrorReporter() = default;
    virtual void show(const ErrorReport& report) = 0;
};

} // namespace zavrix

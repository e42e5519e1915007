#pragma once

#include <QString>

#include <functional>

namespace zavrix {

// Where a part of the server says one line (a state change, a board's hello, a refusal): the
// console in headless runs, the log or nowhere beside the window, a list in tests. An empty
// sink says nothing.
using LineSink = std::function<void(const QString& line)>;

} // namespace zavrix

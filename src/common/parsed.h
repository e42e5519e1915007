#pragma once

#include "common/result.h"

#include <QString>

#include <variant>

namespace zavrix {

// What a parser of outside text returns: the value, or a plain reason in words a user can act
// on. The reason names no command-line option: whoever offered the text (the option table, a
// query string) puts its own name in front.
template <typename T> using Parsed = Result<T, QString>;

// What a check of outside text returns when it hands no value back: accepted, or why not.
using Checked = Parsed<std::monostate>;
inline Checked accepted() {
    return kAccepted;
}

} // namespace zavrix

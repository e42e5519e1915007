#pragma once

// Qt-free on purpose: the mirror's core and zavrix-bridge.exe (mingw-w64, no Qt) return the same
// shape as the server, whose Parsed<T> (common/parsed.h) is this with a QString reason.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zavrix {

// What a reader of outside text, or a step that can fail, returns: the value, or a plain reason
// in words a user can act on. The reason names no command-line option: whoever offered the text
// (an option, a query string, a key file) puts its own name in front.
template <typename T, typename Text = std::string> class Result {
public:
    Result(T value)
        : m_result(std::in_place_index<0>, std::move(value)) {}
    static Result failure(Text reason) { return Result(Reason{std::move(reason)}); }

    bool ok() const noexcept { return m_result.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    const T& value() const& { return std::get<0>(m_result); }
    T& value() & { return std::get<0>(m_result); }
    T&& value() && { return std::get<0>(std::move(m_result)); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    // Empty when ok().
    Text reason() const { return ok() ? Text() : std::get<1>(m_result).text; }

    // The same failure as a result of another type, for passing a reason on.
    template <typename Other> Result<Other, Text> failureAs() const {
        return Result<Other, Text>::failure(reason());
    }

private:
    struct Reason {
        Text text;
    };
    explicit Result(Reason reason)
        : m_result(std::in_place_index<1>, std::move(reason)) {}

    std::variant<T, Reason> m_result;
};

// What a check returns when it hands nothing back: accepted, or why not.
using Verdict = Result<std::monostate>;
// Accepted, for any check's result (Verdict, Checked).
inline constexpr std::monostate kAccepted{};

} // namespace zavrix

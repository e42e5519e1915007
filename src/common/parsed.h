#pragma once

#include <QString>

#include <utility>
#include <variant>

namespace zavrix {

// What a parser of outside text returns: the value, or a plain reason in words a user can act
// on. The reason names no command-line option: whoever offered the text (the option table, a
// query string) puts its own name in front.
template <typename T> class Parsed {
public:
    Parsed(T value)
        : m_result(std::in_place_index<0>, std::move(value)) {}
    static Parsed failure(QString reason) { return Parsed(Reason{std::move(reason)}); }

    bool ok() const noexcept { return m_result.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    const T& value() const& { return std::get<0>(m_result); }
    T& value() & { return std::get<0>(m_result); }
    T&& value() && { return std::get<0>(std::move(m_result)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }

    // Empty when ok().
    QString reason() const { return ok() ? QString() : std::get<1>(m_result).text; }

private:
    struct Reason {
        QString text;
    };
    explicit Parsed(Reason reason)
        : m_result(std::in_place_index<1>, std::move(reason)) {}

    std::variant<T, Reason> m_result;
};

// What a check of outside text returns when it hands no value back: accepted, or why not.
using Checked = Parsed<std::monostate>;
inline Checked accepted() {
    return std::monostate{};
}

} // namespace zavrix

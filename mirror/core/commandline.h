#pragma once

// Reading a command line the same way in zavrix-mirror and zavrix-bridge.exe; their numbers are
// read by readWholeNumber() (common/wholenumber.h), as the server reads its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavrix::mirror {

// Walks the arguments; an option's value is written --name=value or --name value.
class ArgumentCursor {
public:
    explicit ArgumentCursor(const std::vector<std::string>& args)
        : m_args(args) {}

    // Moves to the next argument; false past the last.
    bool next() {
        if (++m_index >= m_args.size())
            return false;
        const std::string& arg = m_args[m_index];
        m_option = arg;
        m_inlineValue.reset();
        if (const auto equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
            m_option = std::string_view(arg).substr(0, equals);
            m_inlineValue = std::string_view(arg).substr(equals + 1);
        }
        return true;
    }
    // The argument as written, and its option name ("--area" of "--area=X").
    const std::string& argument() const { return m_args[m_index]; }
    std::string_view option() const { return m_option; }
    // The option's value: after its "=", else the next argument, which it takes; nullopt when
    // there is none.
    std::optional<std::string_view> value() {
        if (m_inlineValue)
            return m_inlineValue;
        if (m_index + 1 >= m_args.size())
            return std::nullopt;
        return std::string_view(m_args[++m_index]);
    }

private:
    const std::vector<std::string>& m_args;
    std::size_t m_index = static_cast<std::size_t>(-1);
    std::string_view m_option;
    std::optional<std::string_view> m_inlineValue;
};

} // namespace zavrix::mirror

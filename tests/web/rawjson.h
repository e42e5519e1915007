/*
 * Parses a JSON text into a tree of RawJson values by recursive descent. parse creates a reader
 * and calls value, which calls itself for array items and object members and string for names and
 * texts. They all move one shared position forward and never step back. Errors throw, most of them
 * with the position, so a malformed document fails the test that reads it. The tree owns copies of
 * its texts and can outlive the input.
 */
#pragma once

// A small JSON reader for tests. It keeps every number exactly as written, so that singles
// are compared bit for bit instead of through a double, and keeps each string as the list of
// its character codes.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavrix::test {

// One JSON value. The kind tells which of the other fields is filled; the rest keep their
// defaults, so reading the wrong one gives an empty value and no error.
struct RawJson {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string number;                                   // Kind::Number: the text as written
    std::u32string string;                                // Kind::String: character codes
    std::vector<RawJson> items;                           // Kind::Array
    // A list rather than a map, so tests can check the order of the keys and see a key that occurs
    // twice.
    std::vector<std::pair<std::string, RawJson>> members; // Kind::Object, in document order

    // Returns the first member with this name, or null if there is none or the value is no object.
    // The pointer leads into this value and is valid only while it lives unchanged.
    const RawJson* find(std::string_view key) const {
        for (const auto& [name, value] : members)
            if (name == key)
                return &value;
        return nullptr;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> names;
        for (const auto& member : members)
            names.push_back(member.first);
        return names;
    }
};

class RawJsonReader {
public:
    // Exactly one value is allowed. Blanks may follow it, but for "1 2" the position stops at the
    // 2 and the reader fails.
    static RawJson parse(std::string_view text) {
        RawJsonReader reader(text);
        RawJson value = reader.value();
        reader.blanks();
        if (reader.m_at != text.size())
            reader.fail("text after the value");
        return value;
    }

private:
    explicit RawJsonReader(std::string_view text)
        : m_text(text) {}

    // Being noreturn, it lets callers use it as the end of a branch without returning a value.
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(m_at));
    }
    void blanks() {
        while (m_at < m_text.size() &&
               std::string_view(" \t\r\n").find(m_text[m_at]) != std::string_view::npos)
            ++m_at;
    }
    // Skips blanks and returns the next character without consuming it. After it returns, m_at is
    // inside the text, which lets value index m_text directly.
    char peek() {
        blanks();
        if (m_at >= m_text.size())
            fail("unexpected end");
        return m_text[m_at];
    }
    void expect(char c) {
        if (peek() != c)
            fail("unexpected character");
        ++m_at;
    }
    // Moves on only when the whole word matches, so several words can be tried in turn from the
    // same place. substr shortens itself near the end of the text, so a cut-off word simply does
    // not match.
    bool literal(std::string_view word) {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    // Reads one value and leaves the position just behind it. The first character decides the
    // kind, and whatever is not recognized is tried as a number and fails there.
    RawJson value() {
        RawJson v;
        const char c = peek();
        if (c == '{') {
            v.kind = RawJson::Kind::Object;
            ++m_at;
            // The empty object is handled before the loop, because the loop demands a name each
            // time. That is also why a comma before the closing brace fails.
            if (peek() == '}') {
                ++m_at;
                return v;
            }
            for (;;) {
                const std::u32string key = string();
                std::string name(key.begin(), key.end());
                expect(':');
                v.members.emplace_back(std::move(name), value());
                if (peek() == ',') {
                    ++m_at;
                    continue;
                }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = RawJson::Kind::Array;
            ++m_at;
            if (peek() == ']') {
                ++m_at;
                return v;
            }
            for (;;) {
                // After a comma another value must follow, so "[1,]" fails at the bracket with
                // "digit expected".
                v.items.push_back(value());
                if (peek() == ',') {
                    ++m_at;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = RawJson::Kind::String;
            v.string = string();
            return v;
        }
        if (literal("true") || literal("false")) {
            v.kind = RawJson::Kind::Bool;
            // Both words end in "e", so the letter before it tells them apart: "u" in true, "s" in
            // false.
            v.boolean = m_text[m_at - 1] == 'e' && m_text[m_at - 2] == 'u';
            return v;
        }
        if (literal("null"))
            return v;
        // A number by JSON's grammar: -?int(.digits)?([eE][+-]?digits)?
        const std::size_t start = m_at;
        // At least one digit is required, so "-", "1." and "1e" all fail.
        auto digits = [&] {
            const std::size_t from = m_at;
            while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
                ++m_at;
            if (m_at == from)
                fail("digit expected");
        };
        if (m_text[m_at] == '-')
            ++m_at;
        // A leading zero stands alone, as the grammar demands: of "012" only the 0 is read, and
        // the caller then fails on the 1.
        if (m_at < m_text.size() && m_text[m_at] == '0')
            ++m_at;
        else
            digits();
        if (m_at < m_text.size() && m_text[m_at] == '.') {
            ++m_at;
            digits();
        }
        if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
            ++m_at;
            if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-'))
                ++m_at;
            digits();
        }
        v.kind = RawJson::Kind::Number;
        // Copied without conversion, so "1.0e+20" and "100000000000000000000.0" remain different
        // texts.
        v.number = std::string(m_text.substr(start, m_at - start));
        return v;
    }

    std::u32string string() {
        expect('"');
        std::u32string out;
        for (;;) {
            if (m_at >= m_text.size())
                fail("unterminated string");
            // Taken as unsigned, because a plain char may be negative for bytes from 0x80 up and
            // would then pass for a control character.
            const auto c = static_cast<unsigned char>(m_text[m_at++]);
            if (c == '"')
                return out;
            if (c < 0x20)
                fail("raw control character in a string");
            if (c >= 0x80)
                fail("non-ASCII byte (the documents are ASCII)");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // at checks the bounds, so a text that ends in a backslash throws instead of being
            // read past its end.
            const char e = m_text.at(m_at++);
            switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                // Near the end substr returns fewer than four characters, hence the length check.
                // The digits are checked too, because stoul alone would accept a sign, leading
                // blanks or a "0x" prefix.
                const std::string hex(m_text.substr(m_at, 4));
                if (hex.size() != 4 ||
                    hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    fail("bad \\u escape");
                out.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
                m_at += 4;
                break;
            }
            default:
                fail("bad escape");
            }
        }
    }

    // Refers to the caller's text without copying it; that is enough because the reader lives only
    // inside parse.
    std::string_view m_text;
    std::size_t m_at = 0;
};

} // namespace zavrix::test

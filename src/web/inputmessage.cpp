/*
 * Turns the JSON a client sends into checked values, and writes text back out as JSON strings.
 * FlatObjectReader walks the bytes once with a single cursor and returns the members in the order
 * given, or the reason for refusing them. It knows JSON but no member names: parseInputMessage and
 * parsePairingRequest run it first, then check which members stand together and what type and size
 * their values have. Failures travel up as Parsed values with a text, passed on by failureAs where
 * the result type differs.
 */
#include "web/inputmessage.h"

#include <QStringDecoder>

#include <variant>
#include <vector>

namespace zavrix {
namespace {

// The longest action a source may name: callback names are under 40 characters, a
// key:MODS+KEY text under 40 as well.
constexpr qsizetype kMaxActionChars = 128;
constexpr qsizetype kMaxIdChars = 64;
// Equal to the longest token readTokenFile accepts, so a script token taken from that file fits in
// a message.
constexpr qsizetype kMaxTokenChars = 256;

// A member's value: a string, a Boolean, or a number kept as its JSON text.
struct JsonNumber {
    // Kept as written because a conversion to double would change some ids: 9007199254740993 would
    // come back as 9007199254740992. readNumber has checked the grammar before this is filled.
    QByteArray text;
};
using FlatValue = std::variant<QString, bool, JsonNumber>;
struct FlatMember {
    QString name;
    FlatValue value;
};

// Reads one JSON object whose values are strings, Booleans or numbers (RFC 8259), strictly:
// anything else, a member given twice or bytes after the object are refused.
class FlatObjectReader {
public:
    // Only views the bytes, so they must outlive the reader; the members returned own their text.
    // The cursor is not rewound, so a reader serves for one read().
    explicit FlatObjectReader(QByteArrayView text)
        : m_text(text) {}

    Parsed<std::vector<FlatMember>> read() {
        using Result = Parsed<std::vector<FlatMember>>;
        std::vector<FlatMember> members;
        skipBlanks();
        if (!take('{'))
            return Result::failure(QStringLiteral("not a JSON object"));
        skipBlanks();
        if (!take('}')) {
            // Each round reads one member. After a ',' readString wants a quote, so {"a":1,} is
            // refused at its '}', and the empty object has to be caught before the loop.
            for (;;) {
                skipBlanks();
                Parsed<QString> name = readString();
                if (!name)
                    return name.failureAs<std::vector<FlatMember>>();
                for (const FlatMember& member : members) {
                    if (member.name == *name)
                        return Result::failure(
                            QStringLiteral("\"%1\" is given twice").arg(shown(*name)));
                }
                skipBlanks();
                if (!take(':'))
                    return Result::failure(QStringLiteral("a ':' must follow a member's name"));
                skipBlanks();
                Parsed<FlatValue> value = readValue(*name);
                if (!value)
                    return value.failureAs<std::vector<FlatMember>>();
                members.push_back({*name, *value});
                skipBlanks();
                if (take('}'))
                    break;
                if (!take(','))
                    return Result::failure(QStringLiteral("a ',' or '}' must follow a value"));
            }
        }
        skipBlanks();
        if (m_at != m_text.size())
            return Result::failure(QStringLiteral("something follows the object"));
        return members;
    }

private:
    static QString shown(const QString& name) { return name.left(40); }

    // Steps over c when it is next; otherwise, and at the end of the text, the cursor stays put
    // and the caller can try something else.
    bool take(char c) {
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    // sliced() needs m_at to be at most the size, which holds because the cursor only moves over
    // bytes that are there. After "truest" gives true, read() refuses the "s".
    bool takeWord(QByteArrayView word) {
        if (m_text.sliced(m_at).startsWith(word)) {
            m_at += word.size();
            return true;
        }
        return false;
    }
    void skipBlanks() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' ||
                                        m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }

    // The name serves only for the error text. null, arrays and nested objects reach the last
    // failure, which is what keeps the object flat.
    Parsed<FlatValue> readValue(const QString& name) {
        using Result = Parsed<FlatValue>;
        if (m_at >= m_text.size())
            return Result::failure(QStringLiteral("the object ends early"));
        const char c = m_text[m_at];
        if (c == '"') {
            Parsed<QString> text = readString();
            if (!text)
                return text.failureAs<FlatValue>();
            return FlatValue(*text);
        }
        if (takeWord("true"))
            return FlatValue(true);
        if (takeWord("false"))
            return FlatValue(false);
        if (c == '-' || (c >= '0' && c <= '9'))
            return readNumber();
        return Result::failure(
            QStringLiteral("\"%1\" must be a string, true, false or a number").arg(shown(name)));
    }

    // Checks the grammar without computing a value. For -1.5e3 the parts taken are "-", "1", ".5"
    // and "e3", and the bytes from start to the cursor are kept.
    Parsed<FlatValue> readNumber() {
        using Result = Parsed<FlatValue>;
        const qsizetype start = m_at;
        auto digits = [this] {
            const qsizetype from = m_at;
            while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
                ++m_at;
            return m_at - from;
        };
        take('-');
        // A leading 0 stands alone. In 012 the cursor stops after the 0 and read() then refuses
        // the 1, since it wants ',' or '}' there.
        if (take('0')) {
        } else if (digits() == 0) {
            return Result::failure(QStringLiteral("a number is malformed"));
        }
        if (take('.') && digits() == 0)
            return Result::failure(QStringLiteral("a number is malformed"));
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (digits() == 0)
                return Result::failure(QStringLiteral("a number is malformed"));
        }
        return FlatValue(JsonNumber{m_text.sliced(start, m_at - start).toByteArray()});
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Moves the cursor only once all four digits are good. For 00e9 the value goes 0, 0, 14, 233;
    // the largest, ffff, still fits char16_t.
    std::optional<char16_t> readHex4() {
        if (m_at + 4 > m_text.size())
            return std::nullopt;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(m_text[m_at + i]);
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + digit;
        }
        m_at += 4;
        return static_cast<char16_t>(value);
    }

    // Reads member names and string values alike. Plain bytes gather in utf8 and are decoded in
    // runs by flush, while escapes go straight to text. The run has to be flushed before an escape
    // is added, or the characters would come out in the wrong order.
    Parsed<QString> readString() {
        using Result = Parsed<QString>;
        if (!take('"'))
            return Result::failure(QStringLiteral("a member's name must be a string"));
        QByteArray utf8;
        QString text;
        // A run must be complete UTF-8 by itself: the decoder is made anew each time and keeps
        // nothing for the next run, so a multi-byte character cut by a backslash is an error.
        auto flush = [&]() -> bool {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            text += decoder(utf8);
            utf8.clear();
            return !decoder.hasError();
        };
        for (;;) {
            if (m_at >= m_text.size())
                return Result::failure(QStringLiteral("a string is not closed"));
            const char c = m_text[m_at++];
            if (c == '"')
                break;
            // The cast matters where char is signed: bytes of 0x80 and up, as in any non-ASCII
            // UTF-8 character, would be negative there and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return Result::failure(QStringLiteral("a string holds a control character"));
            if (c != '\\') {
                utf8 += c;
                continue;
            }
            if (!flush())
                return Result::failure(QStringLiteral("a string is not UTF-8"));
            if (m_at >= m_text.size())
                return Result::failure(QStringLiteral("a string is not closed"));
            const char escape = m_text[m_at++];
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                text += QLatin1Char(escape);
                break;
            case 'b':
                text += QLatin1Char('\b');
                break;
            case 'f':
                text += QLatin1Char('\f');
                break;
            case 'n':
                text += QLatin1Char('\n');
                break;
            case 'r':
                text += QLatin1Char('\r');
                break;
            case 't':
                text += QLatin1Char('\t');
                break;
            case 'u': {
                const std::optional<char16_t> unit = readHex4();
                if (!unit)
                    return Result::failure(QStringLiteral("a \\u escape needs four hex digits"));
                if (QChar::isLowSurrogate(*unit))
                    return Result::failure(QStringLiteral("a string holds a lone surrogate"));
                if (QChar::isHighSurrogate(*unit)) {
                    std::optional<char16_t> low;
                    if (takeWord("\\u"))
                        low = readHex4();
                    if (!low || !QChar::isLowSurrogate(*low))
                        return Result::failure(QStringLiteral("a string holds a lone surrogate"));
                    text += QChar(*unit);
                    text += QChar(*low);
                } else {
                    text += QChar(*unit);
                }
                break;
            }
            default:
                return Result::failure(QStringLiteral("a string holds an unknown escape"));
            }
        }
        if (!flush())
            return Result::failure(QStringLiteral("a string is not UTF-8"));
        return text;
    }

    QByteArrayView m_text;
    qsizetype m_at = 0;
};

// An action is a callback name or key:MODS+KEY: printable ASCII without blanks.
Checked checkAction(const QString& action) {
    if (action.isEmpty())
        return Checked::failure(QStringLiteral("the action is empty"));
    if (action.size() > kMaxActionChars)
        return Checked::failure(
            QStringLiteral("the action is over %1 characters").arg(kMaxActionChars));
    for (const QChar c : action) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return Checked::failure(QStringLiteral("the action must be a callback name or "
                                                   "key:MODS+KEY, in printable ASCII"));
    }
    return accepted();
}

} // namespace

QByteArray jsonString(const QString& text) {
    QByteArray json = "\"";
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit == '"' || unit == '\\') {
            json += '\\';
            json += static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7f) {
            json += static_cast<char>(unit);
        } else {
            json += "\\u" + QByteArray::number(unit, 16).rightJustified(4, '0');
        }
    }
    json += '"';
    return json;
}

Parsed<InputMessage> parseInputMessage(QByteArrayView json) {
    using Result = Parsed<InputMessage>;
    const Parsed<std::vector<FlatMember>> members = FlatObjectReader(json).read();
    if (!members)
        return members.failureAs<InputMessage>();
    InputMessage message;
    // These point into members, which stays unchanged until the function returns; null means not
    // given. Members may come in any order, so combinations are checked after the loop.
    const FlatValue* press = nullptr;
    const FlatValue* hold = nullptr;
    const FlatValue* down = nullptr;
    const FlatValue* token = nullptr;
    for (const FlatMember& member : *members) {
        if (member.name == QLatin1String("press")) {
            press = &member.value;
        } else if (member.name == QLatin1String("hold")) {
            hold = &member.value;
        } else if (member.name == QLatin1String("down")) {
            down = &member.value;
        } else if (member.name == QLatin1String("token")) {
            token = &member.value;
        } else if (member.name == QLatin1String("id")) {
            if (const auto* text = std::get_if<QString>(&member.value)) {
                if (text->size() > kMaxIdChars)
                    return Result::failure(
                        QStringLiteral("\"id\" is over %1 characters").arg(kMaxIdChars));
                // A string id is escaped afresh rather than copied, so its spelling may change
                // ("\/" returns as "/") while the text it stands for does not.
                message.idJson = jsonString(*text);
            } else if (const auto* number = std::get_if<JsonNumber>(&member.value)) {
                if (number->text.size() > kMaxIdChars)
                    return Result::failure(
                        QStringLiteral("\"id\" is over %1 characters").arg(kMaxIdChars));
                message.idJson = number->text;
            } else {
                return Result::failure(QStringLiteral("\"id\" must be a string or a number"));
            }
        } else {
            return Result::failure(
                QStringLiteral("unknown member \"%1\"; the members are press, hold, down, "
                               "token and id")
                    .arg(member.name.left(40)));
        }
    }
    // Each test adds 0 or 1. {} gives 0 and {"press":"A","token":"B"} gives 2; both are refused.
    // down is left out of the sum since it only goes with hold.
    if ((press != nullptr) + (hold != nullptr) + (token != nullptr) != 1)
        return Result::failure(QStringLiteral("give one of \"press\", \"hold\" (with \"down\") "
                                              "or \"token\""));
    if (down && !hold)
        return Result::failure(QStringLiteral("\"down\" belongs to \"hold\""));
    if (token) {
        const auto* text = std::get_if<QString>(token);
        if (!text || text->isEmpty() || text->size() > kMaxTokenChars)
            return Result::failure(
                QStringLiteral("\"token\" must be a string of 1 to %1 characters")
                    .arg(kMaxTokenChars));
        message.kind = InputMessage::Kind::Token;
        message.token = text->toUtf8();
        return message;
    }
    const FlatValue* action = press ? press : hold;
    const auto* name = std::get_if<QString>(action);
    if (!name)
        return Result::failure(
            QStringLiteral("\"%1\" must be a string").arg(QLatin1String(press ? "press" : "hold")));
    if (const Checked checked = checkAction(*name); !checked)
        return checked.failureAs<InputMessage>();
    message.action = *name;
    if (press) {
        message.kind = InputMessage::Kind::Press;
        return message;
    }
    // Null both when down is missing and when it is no Boolean, so {"hold":"A","down":1} is
    // refused like {"hold":"A"}.
    const bool* isDown = down ? std::get_if<bool>(down) : nullptr;
    if (!isDown)
        return Result::failure(QStringLiteral("\"hold\" needs \"down\": true or false"));
    message.kind = InputMessage::Kind::Hold;
    message.down = *isDown;
    return message;
}

Parsed<std::optional<QString>> parsePairingRequest(QByteArrayView json) {
    using Result = Parsed<std::optional<QString>>;
    if (json.trimmed().isEmpty())
        return std::optional<QString>();
    const Parsed<std::vector<FlatMember>> members = FlatObjectReader(json).read();
    if (!members)
        return members.failureAs<std::optional<QString>>();
    if (members->empty())
        return std::optional<QString>();
    const FlatMember& member = members->front();
    if (members->size() != 1 || member.name != QLatin1String("code"))
        return Result::failure(QStringLiteral("the only member is \"code\""));
    const auto* code = std::get_if<QString>(&member.value);
    // Only the ASCII digits pass, and the code has to come as a string: a JSON number cannot start
    // with 0, so 004217 could not be sent as one.
    const bool sixDigits =
        code && code->size() == 6 &&
        std::all_of(code->begin(), code->end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (!sixDigits)
        return Result::failure(QStringLiteral("\"code\" must be the six digits the server shows"));
    return std::optional<QString>(*code);
}

} // namespace zavrix

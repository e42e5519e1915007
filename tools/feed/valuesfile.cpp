/*
 * Turns the text of a values file into a list of settings and lays them over a flight record.
 * ValuesFile::parse walks the text line by line, and a LineParser made for each setting line
 * checks field name, index and value against one record layout. The first error ends the parse
 * with a ValuesFileError carrying the line number, so no partly read file is returned. Numbers are
 * held as raw 32-bit words until applyTo gives them the type of the field's member. Settings stay
 * in file order, so a later line for the same field or element wins.
 */
#include "valuesfile.h"

#include "common/overloaded.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <variant>

namespace zavrix {
namespace {

// Carriage return is not a blank here: parse drops one at the line end, and any other counts as
// content.
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// A value quoted for a message, with control and non-ASCII bytes shown as \xNN.
std::string shown(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : text) {
        // Without the cast, a byte such as 0xE9 could be negative where char is signed, which
        // would break both the range test and the index into kHex. 0xE9 gives E from the high half
        // and 9 from the low half.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string layoutName(RecordLayout layout) {
    return layout == RecordLayout::Bms2 ? "BMS2" : "OF/AF";
}

enum class NumberStatus { Ok, NotANumber, OutOfRange };

// Starts as NotANumber, so a parser that returns early rejects its input without setting a status.
struct Word {
    std::uint32_t bits = 0;
    NumberStatus status = NumberStatus::NotANumber;
};

bool hasHexPrefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// "0x" and 1 to 8 hex digits: the word's exact bits.
Word hexWord(std::string_view text) {
    const std::string_view digits = text.substr(2);
    Word word;
    // At most 8 digits always fit in 32 bits, so overflow cannot occur below. A longer run is
    // reported as not a number rather than as out of range.
    if (digits.empty() || digits.size() > 8)
        return word;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), word.bits, 16);
    // The end check rejects trailing characters: in 0x12G4, from_chars stops at G and the status
    // stays NotANumber.
    if (error == std::errc() && end == digits.data() + digits.size())
        word.status = NumberStatus::Ok;
    return word;
}

// from_chars takes no plus sign; a single one before a digit or point is allowed here.
std::string_view withoutPlus(std::string_view text) {
    // In "+-5" the plus is left in place so that from_chars rejects it; dropping it would let the
    // text pass as -5. Callers test for the hex prefix first, so "+0x10" is no hex word:
    // from_chars reads the 0 and stops at the x, which is an error.
    if (text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-')
        text.remove_prefix(1);
    return text;
}

// Decimal through from_chars, so the user's locale never changes the meaning of a number.
Word singleWord(std::string_view text) {
    if (hasHexPrefix(text))
        return hexWord(text);
    text = withoutPlus(text);
    float value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // 1e39, for example, is well formed but too large for a float, and gets its own status so that
    // the message can say so.
    if (error == std::errc::result_out_of_range)
        return {0, NumberStatus::OutOfRange};
    if (error != std::errc() || end != text.data() + text.size())
        return {0, NumberStatus::NotANumber};
    return {std::bit_cast<std::uint32_t>(value), NumberStatus::Ok};
}

Word longWord(std::string_view text) {
    if (hasHexPrefix(text))
        return hexWord(text);
    text = withoutPlus(text);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The end check separates a whole number that is too large, such as 3000000000, from one
    // followed by other characters, which is not a number at all.
    if (error == std::errc::result_out_of_range && end == text.data() + text.size())
        return {0, NumberStatus::OutOfRange};
    if (error != std::errc() || end != text.data() + text.size())
        return {0, NumberStatus::NotANumber};
    // Negative values keep their two's complement bits: -1 becomes 0xFFFFFFFF, the same word that
    // hex input of that value gives. applyTo converts it back.
    return {static_cast<std::uint32_t>(value), NumberStatus::Ok};
}

// Holds the line number and layout for one line, so that each check can end in fail with the right
// position. The methods return only valid results; callers need no error checks.
class LineParser {
public:
    LineParser(int line, RecordLayout layout)
        : m_line(line)
        , m_layout(layout) {}

    [[noreturn]] void fail(const std::string& message) const {
        throw ValuesFileError(m_line, message);
    }

    const RecordField& field(std::string_view name) const {
        if (name.empty())
            fail("a field name is missing before '='");
        const RecordField* field = findField(name);
        if (!field) {
            std::string message = "unknown field " + shown(name);
            // The search that ignores case only feeds the hint; a match found this way is still an
            // error.
            if (const RecordField* near = findIgnoringCase(name))
                message += " (did you mean " + std::string(near->name) + "?)";
            fail(message);
        }
        if (!hasField(m_layout, *field)) {
            const RecordLayout other =
                m_layout == RecordLayout::Bms2 ? RecordLayout::OpenFalcon : RecordLayout::Bms2;
            fail(std::string(field->name) + " is not part of the " + layoutName(m_layout) +
                 " record (only the " + layoutName(other) + " record has it)");
        }
        return *field;
    }

    // Checks only that the text is a whole unsigned number; parse compares it with the number of
    // slots. from_chars takes no sign for an unsigned type, so [-1] and [+1] fail here.
    std::size_t elementIndex(std::string_view text) const {
        std::size_t index = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            fail(shown(text) + " is not an element index (write a number such as Bearing[3])");
        return index;
    }

    // Returns the bits to store, read as float or integer according to the field type. The label
    // names the field, or the single element such as Bearing[4], in messages.
    std::uint32_t number(FieldType type, std::string_view label, std::string_view text) const {
        if (text.empty())
            fail(std::string(label) + ": value missing");
        const bool single = type == FieldType::Single || type == FieldType::SingleArray;
        const Word word = single ? singleWord(text) : longWord(text);
        switch (word.status) {
        case NumberStatus::Ok:
            return word.bits;
        case NumberStatus::OutOfRange:
            fail(std::string(label) + ": " + shown(text) + " is out of range for a " +
                 (single ? "32-bit float"
                         : "32-bit integer (-2147483648 to 2147483647, or 0x0 to 0xFFFFFFFF)"));
        case NumberStatus::NotANumber:
            break;
        }
        if (single)
            fail(std::string(label) + ": " + shown(text) +
                 " is not a number (write a decimal such as -12.5 or 3e4, inf or nan, or 0x "
                 "and up to 8 hex digits for the exact bits)");
        fail(std::string(label) + ": " + shown(text) +
             " is not a whole number (write a decimal such as -42, or 0x and up to 8 hex digits)");
    }

    // Takes all that follows the equals sign, comment included, because only a scan of the quotes
    // can tell a # inside the text from one that starts a comment.
    RecordText text(std::string_view name, std::string_view value) const {
        const std::string label(name);
        value = trim(value);
        if (value.empty() || value.front() != '"')
            fail(label + ": a text is written in double quotes, e.g. " + label + "=\"UHF 242.00\"");
        std::string bytes;
        std::size_t at = 1;
        bool closed = false;
        while (at < value.size()) {
            const char c = value[at++];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c != '\\') {
                bytes += c;
                continue;
            }
            if (at == value.size())
                break; // a backslash escaping the line end: no closing quote
            bytes += escaped(label, value, at);
        }
        if (!closed)
            fail(label + ": the text has no closing double quote");
        // After the loop, at is just past the closing quote and at most value.size(), so substr is
        // valid even when nothing follows.
        if (const auto rest = trim(value.substr(at)); !rest.empty() && rest.front() != '#')
            fail(label + ": unexpected " + shown(rest) + " after the closing double quote");
        // The limit applies to decoded bytes: \x0D takes four characters in the file but counts as
        // one.
        if (bytes.size() > kTextLength)
            fail(label + ": the text is " + std::to_string(bytes.size()) +
                 " bytes long; a text field holds at most " + std::to_string(kTextLength));
        // Starts zeroed, so bytes after a shorter text are zero and nothing is left from an
        // earlier value.
        RecordText text{};
        std::copy(bytes.begin(), bytes.end(), text.begin());
        return text;
    }

private:
    // The character after a backslash, at value[at]; moves at past the escape.
    char escaped(const std::string& label, std::string_view value, std::size_t& at) const {
        const char kind = value[at++];
        switch (kind) {
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        // Takes just the one digit: \012 is a zero byte followed by the characters 1 and 2.
        case '0':
            return '\0';
        case '\\':
        case '"':
            return kind;
        case 'x': {
            std::uint8_t byte = 0;
            // substr may give fewer than two characters at the line end, hence the size test. In
            // \x4" the two characters are 4 and the quote; from_chars stops after the 4, and the
            // end test rejects it.
            const std::string_view digits = value.substr(at, 2);
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), byte, 16);
            if (digits.size() != 2 || error != std::errc() || end != digits.data() + 2)
                fail(label + ": \\x needs two hex digits, e.g. \\x0D");
            at += 2;
            return static_cast<char>(byte);
        }
        default:
            fail(label + ": unknown escape \\" + std::string(1, kind) +
                 " (use \\n \\r \\t \\0 \\\\ \\\" or \\xNN)");
        }
    }

    static const RecordField* findIgnoringCase(std::string_view name) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        for (const auto& field : kRecordFields) {
            if (std::ranges::equal(field.name, name, {}, lower, lower))
                return &field;
        }
        return nullptr;
    }

    int m_line;
    RecordLayout m_layout;
};

} // namespace

// what() includes the line number, while the bare message is kept apart so that a caller can put
// its own path and line in front.
ValuesFileError::ValuesFileError(int line, const std::string& message)
    : std::runtime_error("line " + std::to_string(line) + ": " + message)
    , m_line(line)
    , m_message(message) {}

ValuesFile ValuesFile::parse(std::string_view text, RecordLayout layout) {
    // Left in place, the mark would become part of the first line's content and spoil its field
    // name or comment sign.
    if (text.starts_with(kUtf8Bom))
        text.remove_prefix(kUtf8Bom.size());
    ValuesFile values;
    int lineNumber = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed, and a final newline adds no extra line.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const std::string_view content = trim(line);
        if (content.empty() || content.front() == '#')
            continue;

        const LineParser parser(lineNumber, layout);
        // Splits at the first equals sign, so later ones, as in a quoted text, stay in the value.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
            parser.fail("expected Field=value, found " + shown(content));
        std::string_view key = trim(line.substr(0, equals));
        std::string_view value = line.substr(equals + 1);

        std::optional<std::size_t> index;
        if (const auto open = key.find('['); open != std::string_view::npos) {
            if (!key.ends_with(']'))
                parser.fail("expected Field[index]=value, found " + shown(content));
            // For Bearing[3], size is 10 and open is 7, which leaves a length of 1: the digit. The
            // length cannot wrap, since a key that contains [ and ends with ] has the ] after the
            // [.
            index = parser.elementIndex(trim(key.substr(open + 1, key.size() - open - 2)));
            key = trim(key.substr(0, open));
        }

        Setting setting;
        setting.field = &parser.field(key);
        const RecordField& field = *setting.field;
        const std::string name(field.name);
        // A # after a number starts a comment; texts handle theirs after the closing quote.
        if (field.type != FieldType::Text)
            value = value.substr(0, value.find('#'));
        if (!isArray(field.type)) {
            if (index)
                parser.fail(name + " is not an array; write " + name + "=value");
            if (field.type == FieldType::Text)
                setting.text = parser.text(name, value);
            else
                setting.words.push_back(parser.number(field.type, name, trim(value)));
        } else {
            const std::size_t slots = rwrSlots(layout);
            const std::string lastElement = std::to_string(slots - 1);
            // Without an index the values start at element 0. Bearing[3]=10/20/30 sets elements 3,
            // 4 and 5 and leaves the others alone.
            setting.firstElement = index.value_or(0);
            if (setting.firstElement >= slots)
                parser.fail(name + "[" + std::to_string(setting.firstElement) + "]: the " +
                            layoutName(layout) + " record has elements 0 to " + lastElement);
            std::string_view rest = value;
            for (std::size_t element = setting.firstElement;; ++element) {
                const auto slash = rest.find('/');
                const std::string_view item = trim(rest.substr(0, slash));
                // Checked before the item is parsed, so a list that is too long gets this message
                // even if the surplus item is malformed or empty.
                if (element >= slots)
                    parser.fail(name + ": the values from element " +
                                std::to_string(setting.firstElement) + " run past element " +
                                lastElement + ", the last of the " + layoutName(layout) +
                                " record");
                const std::string label = name + "[" + std::to_string(element) + "]";
                // An empty item is an error, not a skipped element: both 1//3 and 1/2/ fail with a
                // missing value.
                setting.words.push_back(parser.number(field.type, label, item));
                if (slash == std::string_view::npos)
                    break;
                rest = rest.substr(slash + 1);
            }
        }
        values.m_settings.push_back(std::move(setting));
    }
    return values;
}

// Changes only the fields and elements named in the file; the rest of the record keeps what the
// caller put there, such as demo flight values.
void ValuesFile::applyTo(FlightRecord& record) const {
    using R = FlightRecord;
    for (const Setting& setting : m_settings) {
        const auto& words = setting.words;
        const std::size_t first = setting.firstElement;
        // The member pointer's type picks the conversion. words.front() relies on parse storing at
        // least one word for each numeric setting, and first + i on parse having kept the run
        // within the slots of its layout.
        std::visit(
            Overloaded{
                [&](float R::*m) { record.*m = std::bit_cast<float>(words.front()); },
                [&](std::int32_t R::*m) { record.*m = static_cast<std::int32_t>(words.front()); },
                [&](RecordText R::*m) { record.*m = setting.text; },
                [&](RwrLongs R::*m) {
                    for (std::size_t i = 0; i < words.size(); ++i)
                        (record.*m)[first + i] = static_cast<std::int32_t>(words[i]);
                },
                [&](RwrSingles R::*m) {
                    for (std::size_t i = 0; i < words.size(); ++i)
                        (record.*m)[first + i] = std::bit_cast<float>(words[i]);
                },
            },
            setting.field->member);
    }
}

// Unnamed fields hold the defaults of a new FlightRecord.
FlightRecord ValuesFile::record() const {
    FlightRecord record;
    applyTo(record);
    return record;
}

} // namespace zavrix

/*
 * Runs tables of Field=value texts through the parser in three parameterised suites: numbers,
 * texts and errors. The number and text suites parse a case, encode the resulting record in the
 * case's layout and compare bytes, so a value must survive both the parser and the encoder. The
 * error suite expects a ValuesFileError and compares its line and message. A last test applies
 * parsed values over a record that already holds others.
 */
#include "recordbytes.h"
#include "valuesfile.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zavrix;
using namespace zavrix::test;

namespace {

constexpr auto OF = RecordLayout::OpenFalcon;
constexpr auto BMS2 = RecordLayout::Bms2;

// The expected words are raw 32-bit patterns, so floats, integers and NaNs fit one table. For a
// scalar field firstElement is 0 and words has one entry.
struct NumberCase {
    const char* name;
    RecordLayout layout;
    std::string text;
    std::string_view field;
    std::size_t firstElement;
    std::vector<std::uint32_t> words; // expected from firstElement on
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NumberCase& c, std::ostream* out) {
    *out << c.name;
}

class ValuesFileNumbers : public testing::TestWithParam<NumberCase> {};

TEST_P(ValuesFileNumbers, WriteExactlyTheNamedWords) {
    const NumberCase& c = GetParam();
    const auto bytes = encoded(c.layout, ValuesFile::parse(c.text, c.layout).record());
    // A list that starts at element 38 with three words is checked at elements 38, 39 and 40.
    for (std::size_t i = 0; i < c.words.size(); ++i)
        EXPECT_EQ(wordAt(bytes, c.layout, c.field, c.firstElement + i), c.words[i])
            << "element " << c.firstElement + i;
    // The neighbours of what the file names stay zero.
    const auto* field = findField(c.field);
    // Only an array has neighbours within its own field; the word next to a scalar belongs to
    // another field. The pointer from findField is used unchecked, so every row must name a known
    // field.
    if (field->type == FieldType::LongArray || field->type == FieldType::SingleArray) {
        // Element 0 has no predecessor. Without this guard the unsigned subtraction would wrap
        // round and wordAt would read the word in front of the array.
        if (c.firstElement > 0) {
            EXPECT_EQ(wordAt(bytes, c.layout, c.field, c.firstElement - 1), 0u);
        }
        // Bearing[3]=1.5 has element 4 checked here. Bearing[40]=9 gives after = 41, which is past
        // the last OpenFalcon slot, so no word is read.
        if (const auto after = c.firstElement + c.words.size(); after < rwrSlots(c.layout)) {
            EXPECT_EQ(wordAt(bytes, c.layout, c.field, after), 0u);
        }
    }
}

// For a float field, hex gives the bits and not the value: 0x3F800000 is 1.0, while VT=3 is 3.0.
// For an integer field hex reaches all 32 bits, whereas decimal ends at 2147483647. The NaN rows
// demand that the payload arrives unchanged, even for a signalling NaN. Repeats are settled per
// element: Bearing=1/2/3 followed by Bearing[1]=9 leaves 1, 9, 3.
const NumberCase kNumberCases[] = {
    {"Decimal", OF, "KIAS=350.5", "KIAS", 0, {bitsOf(350.5f)}},
    {"BlanksAndExponent", OF, "  ShipDown =  -1.25e3  ", "ShipDown", 0, {bitsOf(-1250.f)}},
    {"PlusSign", OF, "Mach=+0.85", "Mach", 0, {bitsOf(0.85f)}},
    {"LeadingPoint", OF, "Alpha=.5", "Alpha", 0, {bitsOf(0.5f)}},
    {"WholeNumberSingle", OF, "VT=3", "VT", 0, {bitsOf(3.f)}},
    {"Infinity", OF, "Beta=-inf", "Beta", 0, {0xff800000u}},
    {"QuietNanPayload", OF, "Pitch=0x7fc00001", "Pitch", 0, {0x7fc00001u}},
    {"SignallingNan", OF, "Roll=0x7f800001", "Roll", 0, {0x7f800001u}},
    {"HexBitsUpperCase", OF, "Yaw=0X3F800000", "Yaw", 0, {0x3f800000u}},
    {"NegativeLong", OF, "LightBits=-42", "LightBits", 0, {static_cast<std::uint32_t>(-42)}},
    {"HexLongAllBits", OF, "LightBits2=0xFFFFFFFF", "LightBits2", 0, {0xffffffffu}},
    {"LongMaximum", OF, "HSIBits=2147483647", "HSIBits", 0, {0x7fffffffu}},
    {"LongMinimum", OF, "VersionNum=-2147483648", "VersionNum", 0, {0x80000000u}},
    {"SecondEngineInBms2", BMS2, "NozzlePos2=0.75", "NozzlePos2", 0, {bitsOf(0.75f)}},
    {"ShiftedFieldInBms2", BMS2, "UFCTChan=12", "UFCTChan", 0, {12u}},
    {"ArrayList", OF, "Bearing=1.5/2/3", "Bearing", 0, {bitsOf(1.5f), bitsOf(2.f), bitsOf(3.f)}},
    {"ArrayIndexed", OF, "Bearing[3]=1.5", "Bearing", 3, {bitsOf(1.5f)}},
    {"LastElementOF", OF, "Bearing[40]=9", "Bearing", 40, {bitsOf(9.f)}},
    {"LastElementBms2", BMS2, "Lethality[20]=0.25", "Lethality", 20, {bitsOf(0.25f)}},
    {"ListEndingOnLastElement",
     OF,
     "RWRObjectCode[38]=7/8/-9",
     "RWRObjectCode",
     38,
     {7u, 8u, static_cast<std::uint32_t>(-9)}},
    {"ListWithBlanksAndHex", OF, "RWRObjectCode = 1 / 0x10 / 3", "RWRObjectCode", 0, {1, 16, 3}},
    {"SpareOnlyInOF", OF, "RWRObjectSpare[40]=1", "RWRObjectSpare", 40, {bitsOf(1.f)}},
    {"ListEndingOnLastBms2Element",
     BMS2,
     "Selected[18]=1/1/1",
     "Selected",
     18,
     {bitsOf(1.f), bitsOf(1.f), bitsOf(1.f)}},
    {"LaterLineWins", OF, "KIAS=1\nKIAS=2", "KIAS", 0, {bitsOf(2.f)}},
    {"LaterElementWins",
     OF,
     "Bearing=1/2/3\nBearing[1]=9",
     "Bearing",
     0,
     {bitsOf(1.f), bitsOf(9.f), bitsOf(3.f)}},
    {"CrLfLines", OF, "KIAS=1\r\nMach=2\r\n", "Mach", 0, {bitsOf(2.f)}},
    {"ByteOrderMark", OF, "\xEF\xBB\xBFKIAS=2", "KIAS", 0, {bitsOf(2.f)}},
    {"CommentAfterNumber", OF, "KIAS=3 # knots", "KIAS", 0, {bitsOf(3.f)}},
    {"CommentAfterList", OF, "Bearing[1]=1/2#two", "Bearing", 1, {bitsOf(1.f), bitsOf(2.f)}},
    {"CommentsAndBlankLines",
     OF,
     "# a comment\n\n   \n\t# another\nKIAS=3\n",
     "KIAS",
     0,
     {bitsOf(3.f)}},
};

// The case name becomes part of the test name, so GoogleTest needs it to be unique within the
// table and made of letters, digits or underscores, without blanks.
INSTANTIATE_TEST_SUITE_P(Cases, ValuesFileNumbers, testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
    const char* name;
    RecordLayout layout;
    std::string text;
    std::string_view field;
    std::string expected; // the start of the 130 bytes; the rest are NULs
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.name;
}

class ValuesFileTexts : public testing::TestWithParam<TextCase> {};

TEST_P(ValuesFileTexts, GiveAll130Bytes) {
    const TextCase& c = GetParam();
    const auto bytes = encoded(c.layout, ValuesFile::parse(c.text, c.layout).record());
    std::string expected = c.expected;
    // Padding to the full field length makes the comparison cover the tail too. A short text that
    // replaces a longer one must therefore leave nothing of the old one behind.
    expected.resize(kTextLength, '\0');
    EXPECT_EQ(textAt(bytes, c.layout, c.field), expected);
}

using namespace std::string_literals;

// Raw strings leave the backslashes for the parser to interpret. The s suffix keeps embedded NULs
// that conversion from a plain literal would cut off, so "A\0B"s has three characters. The
// parser's \0 takes no further digits: \012 is a NUL, then 1 and 2. The expected text for that row
// is split into two literals because C++ itself would read \012 as one octal escape.
const TextCase kTextCases[] = {
    {"Plain", OF, R"(DEDLines="UHF 242.00")", "DEDLines", "UHF 242.00"},
    {"NulInTheMiddleKeepsWhatFollows", OF, R"(Invert="A\0B")", "Invert", "A\0B"s},
    {"Escapes", BMS2, R"(PFLLines="\r\n\t\\\"\x41\xff\x00")", "PFLLines", "\r\n\t\\\"A\xff\0"s},
    {"Empty", OF, R"(PFLInvert="")", "PFLInvert", ""},
    {"BlanksInsideQuotesKept", OF, "DEDLines =  \"  padded  \"  ", "DEDLines", "  padded  "},
    {"EqualsAndHashAreText", OF, R"(DEDLines="a=b # no comment" # comment)", "DEDLines",
     "a=b # no comment"},
    {"BackslashZeroIsOneNul", OF, R"(DEDLines="\012")", "DEDLines",
     "\0"s
     "12"},
    {"Full130Bytes", OF, "DEDLines=\"" + std::string(130, 'x') + "\"", "DEDLines",
     std::string(130, 'x')},
    {"LaterTextReplacesTheWhole", OF, "DEDLines=\"a long first text\"\nDEDLines=\"ab\"", "DEDLines",
     "ab"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ValuesFileTexts, testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
    const char* name;
    RecordLayout layout;
    std::string text;
    int line;
    std::string message; // a part of the message
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ErrorCase& c, std::ostream* out) {
    *out << c.name;
}

class ValuesFileErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ValuesFileErrors, NameTheLineAndTheProblem) {
    const ErrorCase& c = GetParam();
    try {
        ValuesFile::parse(c.text, c.layout);
        // Reached only if parse returns normally. FAIL ends the test at once, so a text that is
        // wrongly accepted cannot pass. An exception of another type is not caught below and fails
        // the test as well.
        FAIL() << "no error for " << c.text;
    } catch (const ValuesFileError& error) {
        EXPECT_EQ(error.line(), c.line);
        EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
        EXPECT_EQ(std::string(error.what()),
                  "line " + std::to_string(c.line) + ": " + error.message());
    }
}

// Errors inside a list name the element counted from the written index: Bearing[5]=1/x blames
// Bearing[6], and Bearing=1//3 blames Bearing[1]. Bounds depend on the layout, so Bearing[21] is
// refused for Bms2 although OpenFalcon goes up to 40. Bearing[39]=1/2/3 would need element 41 and
// is refused too. Several rows sit just past a limit, such as 2147483648 for an integer or 131
// bytes for a text.
const ErrorCase kErrorCases[] = {
    {"UnknownFieldSuggestsCase", OF, "KIAS=350\nkias=1", 2,
     "unknown field \"kias\" (did you mean KIAS?)"},
    {"UnknownField", OF, "Foo=1", 1, "unknown field \"Foo\""},
    {"NoEquals", OF, "\n# c\nKIAS", 3, "expected Field=value"},
    {"NoName", OF, "=5", 1, "a field name is missing"},
    {"NoValue", OF, "KIAS=", 1, "KIAS: value missing"},
    {"OnlyAComment", OF, "KIAS= # none", 1, "KIAS: value missing"},
    {"NotANumber", OF, "KIAS=abc", 1, "\"abc\" is not a number"},
    {"DecimalCommaIsNotANumber", OF, "KIAS=1,5", 1, "\"1,5\" is not a number"},
    {"SingleOutOfRange", OF, "KIAS=1e40", 1, "out of range for a 32-bit float"},
    {"NineHexDigits", OF, "KIAS=0x123456789", 1, "is not a number"},
    {"HexWithoutDigits", OF, "KIAS=0x", 1, "is not a number"},
    {"FractionForLong", OF, "LightBits=1.5", 1, "\"1.5\" is not a whole number"},
    {"LongOutOfRange", OF, "LightBits=2147483648", 1, "out of range for a 32-bit integer"},
    {"NegativeHex", OF, "LightBits=-0x1", 1, "is not a whole number"},
    {"Bms2FieldInOF", OF, "NozzlePos2=1", 1,
     "NozzlePos2 is not part of the OF/AF record (only the BMS2 record has it)"},
    {"SpareInBms2", BMS2, "RWRObjectSpare=1", 1, "RWRObjectSpare is not part of the BMS2 record"},
    {"IndexPastOF", OF, "Bearing[41]=1", 1, "Bearing[41]: the OF/AF record has elements 0 to 40"},
    {"IndexPastBms2", BMS2, "Bearing[21]=1", 1, "the BMS2 record has elements 0 to 20"},
    {"ListPastTheEnd", OF, "Bearing[39]=1/2/3", 1, "run past element 40"},
    {"EmptyElement", OF, "Bearing=1//3", 1, "Bearing[1]: value missing"},
    {"BadElementInList", OF, "Bearing[5]=1/x", 1, "Bearing[6]: \"x\" is not a number"},
    {"BadIndex", OF, "Bearing[x]=1", 1, "\"x\" is not an element index"},
    {"UnclosedIndex", OF, "Bearing[1=1", 1, "expected Field[index]=value"},
    {"IndexOnScalar", OF, "KIAS[0]=1", 1, "KIAS is not an array"},
    {"IndexOnText", OF, "DEDLines[0]=\"a\"", 1, "DEDLines is not an array"},
    {"UnquotedText", OF, "DEDLines=abc", 1, "a text is written in double quotes"},
    {"UnclosedText", OF, "DEDLines=\"abc", 1, "no closing double quote"},
    {"EscapedClosingQuote", OF, R"(DEDLines="abc\")", 1, "no closing double quote"},
    {"TrailingBackslash", OF, R"(DEDLines="abc\)", 1, "no closing double quote"},
    {"TextAfterQuote", OF, "DEDLines=\"a\" b", 1, "unexpected \"b\" after the closing"},
    {"UnknownEscape", OF, R"(DEDLines="\q")", 1, "unknown escape \\q"},
    {"ShortHexEscape", OF, R"(DEDLines="\x4")", 1, "\\x needs two hex digits"},
    {"TextTooLong", OF, "DEDLines=\"" + std::string(131, 'x') + "\"", 1,
     "the text is 131 bytes long; a text field holds at most 130"},
    {"ControlBytesShownEscaped", OF, "Foo\x01=1", 1, "unknown field \"Foo\\x01\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ValuesFileErrors, testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bearing[0] shares its array with the named Bearing[1], so its old value survives only if values
// are applied element by element instead of array by array.
TEST(ValuesFile, AppliesOverAnotherRecordChangingOnlyWhatItNames) {
    FlightRecord record;
    record.KIAS = 100;
    record.Bearing[0] = 5;
    ValuesFile::parse("Bearing[1]=7\nMach=0.9", OF).applyTo(record);
    EXPECT_EQ(record.KIAS, 100);
    EXPECT_EQ(record.Bearing[0], 5);
    EXPECT_EQ(record.Bearing[1], 7);
    // The f suffix matters: 0.9 as a double differs from the float nearest to it, so comparing the
    // two would fail.
    EXPECT_EQ(record.Mach, 0.9f);
}

} // namespace

/*
 * Checks the reading of action text into a callback name or a key stroke, the printing of an
 * action in one spelling, and the key name table behind both. A table of texts drives one
 * parameterized test, and whether a row carries a reason part decides if it has to be accepted or
 * refused. The remaining tests walk keyNames() itself, looking names up in both directions and
 * holding the table against the docs page row by row.
 */
#include "input/inputaction.h"
#include "input/keynames.h"
#include "qtprinters.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace zavrix {
namespace {

using mirror::KeyStroke;
using mirror::kModAlt;
using mirror::kModCtrl;
using mirror::kModShift;

struct ActionCase {
    const char* name;
    const char* text;
    InputAction expected;             // when accepted
    const char* reasonPart = nullptr; // when refused: a part of the reason
};

// GoogleTest finds this by argument-dependent lookup and names a failing row with it instead of
// dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ActionCase& c) {
    return out << c.name;
}

class ActionParsing : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ActionParsing, ReadsOrRefusesWithAReason) {
    const ActionCase& c = GetParam();
    const Parsed<InputAction> read = parseInputAction(QString::fromUtf8(c.text));
    // A null reasonPart is what marks a row as accepted, so a row to be refused needs a reason,
    // and its expected value is then not looked at.
    if (c.reasonPart) {
        ASSERT_FALSE(read) << c.text;
        EXPECT_TRUE(read.reason().contains(QString::fromUtf8(c.reasonPart)))
            << read.reason().toStdString();
        return;
    }
    ASSERT_TRUE(read) << read.reason().toStdString();
    EXPECT_EQ(*read, c.expected);
}

// The callback part stays empty: an action holds either a name or a stroke. Modifiers are bits
// joined with OR, so Ctrl+Shift+F1 is {0x3B, kModCtrl | kModShift}.
InputAction key(std::uint8_t code, std::uint8_t modifiers = 0) {
    return {{}, {KeyStroke{code, modifiers}}};
}

// Each row's name becomes part of a test name, so it has to be unique and hold only letters,
// digits or underscores. Extended keys have the high bit in their code: NumpadEnter is 0x9C, which
// is 0x1C | 0x80.
INSTANTIATE_TEST_SUITE_P(
    Table, ActionParsing,
    ::testing::Values(
        ActionCase{"Callback", "SimICPTILS", {QStringLiteral("SimICPTILS"), {}}},
        ActionCase{
            "CallbackTrimmed", "  SimLandingGearUp ", {QStringLiteral("SimLandingGearUp"), {}}},
        ActionCase{"Letter", "key:A", key(0x1E)}, ActionCase{"Digit", "key:0", key(0x0B)},
        ActionCase{"FunctionKeyWithTwoModifiers", "key:Ctrl+Shift+F1",
                   key(0x3B, kModCtrl | kModShift)},
        ActionCase{"EveryModifierAnyOrder", "key:Alt+Shift+Ctrl+F15",
                   key(0x66, kModAlt | kModShift | kModCtrl)},
        ActionCase{"AnyCase", "KEY:ctrl+pgdn", key(0xD1, kModCtrl)},
        ActionCase{"BlanksAroundParts", "key: Shift + Up", key(0xC8, kModShift)},
        ActionCase{"ExtendedKey", "key:NumpadEnter", key(0x9C)},
        ActionCase{"RightCtrlIsExtended", "key:RCtrl", key(0x9D)},
        ActionCase{"DirectInputsOwnSpelling", "key:Prior", key(0xC9)},
        ActionCase{"Empty", "  ", {}, "empty"},
        ActionCase{"UnknownKey", "key:Ctrl+F16", {}, "\"F16\" is not a key name"},
        ActionCase{
            "UnknownModifier", "key:Win+A", {}, "\"Win\" in \"key:Win+A\" is not a modifier"},
        ActionCase{"ModifierTwice", "key:Ctrl+ctrl+A", {}, "names Ctrl twice"},
        ActionCase{"ModifierAlone", "key:Ctrl", {}, "ends with a modifier"},
        ActionCase{"NothingAfterModifiers", "key:Ctrl+", {}, "names no key"},
        ActionCase{"NoKeyAtAll", "key:", {}, "names no key"},
        ActionCase{"CallbackWithBlank", "Sim ICP", {}, "neither a callback"},
        ActionCase{"CallbackWithPunctuation", "SimICP;rm", {}, "neither a callback"},
        ActionCase{"CallbackTooLong",
                   "SimAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                   "AAAAAAAAAAAAAAAAAAAAAAAA",
                   {},
                   "longer than 100"}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return std::string(info.param.name); });

TEST(ActionText, OneSpellingWhateverTheOrderAndCase) {
    EXPECT_EQ(actionText(*parseInputAction(QStringLiteral("key:alt+ctrl+shift+pgup"))),
              QStringLiteral("key:Shift+Ctrl+Alt+PgUp"));
    // A code without a name in the table is printed as hex, so that a stroke always has some text.
    EXPECT_EQ(strokeText({0x70, kModCtrl}), QStringLiteral("Ctrl+0x70"));
}

TEST(KeyNames, NamesAndCodesAreUniqueAndAliasesMeanTheirKey) {
    // Names and aliases share one lower-case set, so an alias that equals another key's name is
    // caught whichever of the two comes first.
    QSet<QString> names;
    QSet<int> codes;
    for (const KeyName& key : keyNames()) {
        const QString name = QString::fromLatin1(key.name).toLower();
        EXPECT_FALSE(names.contains(name)) << key.name;
        EXPECT_FALSE(codes.contains(key.code)) << key.name;
        names.insert(name);
        codes.insert(key.code);
        EXPECT_EQ(scanCodeOfKey(QString::fromLatin1(key.name).toUpper()), key.code) << key.name;
        EXPECT_EQ(keyNameOfCode(key.code), QString::fromLatin1(key.name));
        for (const QString& alias :
             QString::fromLatin1(key.aliases).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            EXPECT_FALSE(names.contains(alias.toLower())) << alias.toStdString();
            names.insert(alias.toLower());
            EXPECT_EQ(scanCodeOfKey(alias), key.code) << alias.toStdString();
        }
    }
}

// The docs' table of key names is the code's: every row names a key of the table with its
// code and aliases, and every key has its row.
TEST(KeyNames, TheDocsListEveryKeyWithItsCode) {
    QFile page(QStringLiteral(ZAVRIX_SOURCE_DIR "/docs/input.md"));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(page.readAll());
    // A missing marker gives -1. The two assertions below catch either one missing, and also the
    // markers in the wrong order.
    const qsizetype begin = text.indexOf(QStringLiteral("<!-- key names -->"));
    const qsizetype end = text.indexOf(QStringLiteral("<!-- end of key names -->"));
    ASSERT_GE(begin, 0);
    ASSERT_GT(end, begin);
    // Captures the name, two upper-case hex digits and the alias cell. A row of another shape is
    // passed over here and shows up only as a wrong count below.
    const QRegularExpression row(
        QStringLiteral("^\\| `([^`]+)` \\| 0x([0-9A-F]{2}) \\| ([^|]*)\\|$"),
        QRegularExpression::MultilineOption);
    std::vector<std::tuple<QString, int, QString>> documented;
    auto rows = row.globalMatch(text.mid(begin, end - begin));
    while (rows.hasNext()) {
        const auto match = rows.next();
        // Brings the cell into the form of KeyName::aliases: "`X`, `Y`" becomes "X Y".
        QString aliases = match.captured(3).trimmed();
        aliases.remove(QLatin1Char('`'));
        aliases.replace(QStringLiteral(", "), QStringLiteral(" "));
        documented.emplace_back(match.captured(1), match.captured(2).toInt(nullptr, 16), aliases);
    }
    // Has to stop the test on a mismatch, because the loop indexes keyNames() by the documented
    // row. Comparing by index also makes the docs keep the table's order.
    ASSERT_EQ(documented.size(), keyNames().size());
    for (std::size_t i = 0; i < documented.size(); ++i) {
        const KeyName& key = keyNames()[i];
        EXPECT_EQ(std::get<0>(documented[i]), QString::fromLatin1(key.name));
        EXPECT_EQ(std::get<1>(documented[i]), key.code) << key.name;
        EXPECT_EQ(std::get<2>(documented[i]), QString::fromLatin1(key.aliases)) << key.name;
    }
}

} // namespace
} // namespace zavrix

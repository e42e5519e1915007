/*
 * Checks the key file parser, the name suggestions and the watcher that reads the file again. Most
 * parser tests share kKeyFile, whose numbered lines each stand for one kind of entry or fault, so
 * adding, moving or changing a line shifts the counts and line numbers expected below.
 * parseKeyFile() works on bytes and readKeyFile() on a path with a size bound; KeyFileWatcher does
 * its first read in start() and later ones when the file changes.
 */
#include "input/keyfile.h"
#include "input/keyfilewatcher.h"
#include "qtprinters.h"
#include "waituntil.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zavrix {
namespace {

using mirror::KeyStroke;

// The shared text gets CRLF endings here, while other tests pass bare newlines, so both endings
// are covered. The argument is a copy because replace() changes it in place.
QByteArray crlf(QByteArray text) {
    return text.replace("\n", "\r\n");
}

// Every kind of line the simulator's own files hold, and the faults a hand-edited one may have.
const QByteArray kKeyFile =
    crlf("# Falcon key file\n"                                                 // 1
         "SimDoNothing -1 0 0XFFFFFFFF 0 0 0 -1 \"====== ICP ======\"\n"       // 2
         "SimICPTILS -1 0 0X2F 0 0 0 1 \"ICP: TILS\"\n"                        // 3
         "SimLandingGearUp -1 0 0X22 1 0 0 1 \"Gear up\"\n"                    // 4
         "SimCtrlF1 -1 0 0X3B 2 0 0 1 \"Ctrl\"\n"                              // 5
         "SimAltF2 -1 0 0X3C 4 0 0 1 \"Alt\"\n"                                // 6
         "SimEveryModifier 12 0 47 7 0 0 1 \"decimal code, every modifier\"\n" // 7
         "SimCombination -1 0 0X1E 1 0X25 2 1 \"Ctrl+K, then Shift+A\"\n"      // 8
         "SimNoCombination -1 0 0X1F 0 0XFFFFFFFF 0 1 \"S\"\n"                 // 9
         "SimCtrlUp -1 0 0XC8 2 0 0 1 \"extended: Ctrl+Up\"\n"                 // 10
         "SimJoystickButton -1 1 0X1E 0 0 0 1 \"a button\"\n"                  // 11
         "SimPOV -1 -2 3 0 0 0 1 \"a hat\"\n"                                  // 12
         "SimUnboundKey -1 0 0XFFFFFFFF 0 0 0 1 \"not bound\"\n"               // 13
         "SimDoNothing -1 0 0X10 0 0 0 -1 \"a title on a key\"\n"              // 14
         "   \n"                                                               // 15
         "SimICPTILS -1 0 0X30 0 0 0 1 \"a second key for it\"\n"              // 16
         "SimTooFew -1 0 0X1E\n"                                               // 17
         "SimBadHex -1 0 0XZZ 0 0 0 1 \"x\"\n"                                 // 18
         "SimBadModifiers -1 0 0X1E 9 0 0 1 \"x\"\n"                           // 19
         "SimNoSuchCode -1 0 0X1FF 0 0 0 1 \"x\"\n"                            // 20
         "Sim-Dash -1 0 0X1E 0 0 0 1 \"x\"\n"                                  // 21
         "SimZero -1 0 0 0 0 0 1 \"x\"\n"                                      // 22
         "SimBadComboModifiers -1 0 0X1E 0 0X25 8 1 \"x\"\n"                   // 23
         "SimCommented -1 0 0X20 0 0 0 1 \"with # inside\" # and after\n");    // 24

struct BindingCase {
    const char* callback;
    std::vector<KeyStroke> strokes; // empty: not bound
};

std::ostream& operator<<(std::ostream& out, const BindingCase& c) {
    return out << c.callback;
}

class KeyFileBindings : public ::testing::TestWithParam<BindingCase> {};

TEST_P(KeyFileBindings, EachLineBindsItsKeys) {
    const BindingCase& c = GetParam();
    const KeyFileContents contents = parseKeyFile(kKeyFile);
    const KeyBinding* binding = contents.bindings.find(QString::fromLatin1(c.callback));
    // An empty list in the table stands for a callback that must not be found at all, not for one
    // bound to no keys.
    if (c.strokes.empty()) {
        EXPECT_EQ(binding, nullptr);
        return;
    }
    // The pointer is used on the next line, so the test has to stop here when the name is missing.
    ASSERT_NE(binding, nullptr);
    EXPECT_EQ(binding->strokes, c.strokes);
}

// SimCombination has key 0X1E with modifiers 1 and combination key 0X25 with modifiers 2, and the
// combination key comes first in the strokes. 0XFFFFFFFF as the combination key means there is
// none, so SimNoCombination has a single stroke. Modifiers are a sum of Shift 1, Ctrl 2 and Alt 4,
// which makes 7 all three. Codes may be decimal: 47 is 0X2F.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyFileBindings,
    ::testing::Values(
        BindingCase{"SimICPTILS", {{0x2F, 0}}}, // the first of its two lines
        BindingCase{"simicptils", {{0x2F, 0}}}, // any case
        BindingCase{"SimLandingGearUp", {{0x22, 1}}}, BindingCase{"SimCtrlF1", {{0x3B, 2}}},
        BindingCase{"SimAltF2", {{0x3C, 4}}}, BindingCase{"SimEveryModifier", {{47, 7}}},
        BindingCase{"SimCombination", {{0x25, 2}, {0x1E, 1}}},
        BindingCase{"SimNoCombination", {{0x1F, 0}}}, BindingCase{"SimCtrlUp", {{0xC8, 2}}},
        BindingCase{"SimCommented", {{0x20, 0}}}, BindingCase{"SimJoystickButton", {}},
        BindingCase{"SimPOV", {}}, BindingCase{"SimUnboundKey", {}},
        BindingCase{"SimDoNothing", {}}, BindingCase{"SimBadHex", {}}),
    [](const ::testing::TestParamInfo<BindingCase>& info) {
        // Index 1 is the simicptils row. A row put in before it would move the suffix to another
        // case.
        return std::string(info.param.callback) + (info.index == 1 ? "InAnyCase" : "");
    });

TEST(KeyFile, CountsSkippedUnboundAndBadLinesWithTheirNumbers) {
    const KeyFileContents contents = parseKeyFile(kKeyFile);
    EXPECT_EQ(contents.bindings.size(), 9);
    EXPECT_EQ(contents.skipped, 2);
    EXPECT_EQ(contents.unbound, 3);
    std::vector<int> lines;
    for (const KeyFileProblem& problem : contents.problems)
        lines.push_back(problem.line);
    EXPECT_EQ(lines, (std::vector<int>{17, 18, 19, 20, 21, 22, 23}));
    // The checks below index into problems, so the test stops here if the number is off.
    ASSERT_EQ(contents.problems.size(), 7u);
    // Fields are counted from 1 with the callback name as the first, which makes the key code
    // field 4. The modifiers 9 are refused because the sum of all three is 7.
    EXPECT_TRUE(
        contents.problems[0].reason.contains(QStringLiteral("4 fields where a binding has 8")));
    EXPECT_TRUE(
        contents.problems[1].reason.contains(QStringLiteral("field 4 (\"0XZZ\") is not a number")));
    EXPECT_TRUE(contents.problems[2].reason.contains(QStringLiteral("modifiers \"9\"")));
    EXPECT_TRUE(contents.problems[3].reason.contains(QStringLiteral("\"0X1FF\" is no key")));
    EXPECT_TRUE(contents.problems[4].reason.contains(QStringLiteral("not a callback name")));
}

TEST(KeyFile, ALineLongerThanTheBoundIsOneBadLine) {
    // The x's alone fill the bound, so the fields around them push the line past it. The parser
    // must pick up again at the next newline, or SimB would be lost with it.
    const QByteArray text = "SimA -1 0 0X1E 0 0 0 1 \"" + QByteArray(kMaxKeyFileLine, 'x') +
                            "\"\nSimB -1 0 0X30 0 0 0 1 \"b\"\n";
    const KeyFileContents contents = parseKeyFile(text);
    ASSERT_EQ(contents.problems.size(), 1u);
    EXPECT_EQ(contents.problems[0].line, 1);
    EXPECT_NE(contents.bindings.find(QStringLiteral("SimB")), nullptr);
}

TEST(KeyFile, AFileLargerThanTheBoundIsRefused) {
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("huge.key")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // resize() gives the file its length without the test having to write the data, one byte more
    // than is allowed.
    ASSERT_TRUE(file.resize(kMaxKeyFileSize + 1));
    file.close();
    const Parsed<KeyFileContents> read = readKeyFile(file.fileName());
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.reason().contains(QStringLiteral("larger than 4 MiB")));
    EXPECT_EQ(readKeyFile(folder.filePath(QStringLiteral("none.key"))).reason(),
              QStringLiteral("no such file"));
}

TEST(KeyFile, NearestNamesByPrefixThenEditDistance) {
    const KeyBindings bindings = parseKeyFile(kKeyFile).bindings;
    // The two names differ in the last letter alone, so the match comes from edit distance, not
    // from a prefix.
    EXPECT_EQ(bindings.nearest(QStringLiteral("SimICPTILZ")),
              QStringList{QStringLiteral("SimICPTILS")});
    EXPECT_EQ(bindings.nearest(QStringLiteral("SimAlt")).value(0), QStringLiteral("SimAltF2"));
    EXPECT_EQ(bindings.nearest(QStringLiteral("Sim")).size(), 0); // too short to mean one of them
    // SimCtrlF1, SimCombination, SimCtrlUp and SimCommented all begin this way; the list is cut at
    // three.
    EXPECT_EQ(bindings.nearest(QStringLiteral("SimC")).size(), 3);
    EXPECT_TRUE(bindings.nearest(QStringLiteral("Xyzzy")).isEmpty());
    // A slip gets the one name it slipped from.
    EXPECT_EQ(bindings.nearest(QStringLiteral("SimCtrlF2")),
              QStringList{QStringLiteral("SimCtrlF1")});
}

// commit() renames a new file into place, so a watch tied to the old file sees it vanish. A failed
// ASSERT leaves this helper but not the test that called it.
void writeReplacing(const QString& path, const QByteArray& text) {
    // As editors save: a new file renamed over the old one.
    QSaveFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(text), text.size());
    ASSERT_TRUE(file.commit());
}

TEST(KeyFileWatcher, ReadsTheFileAgainWhenItIsReplacedOrWrittenInto) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("BMS.key"));
    writeReplacing(path, crlf("SimICPTILS -1 0 0X2F 0 0 0 1 \"TILS\"\nSimBad\n"));
    QStringList said;
    KeyFileWatcher watcher(path, [&](const QString& line) { said << line; });
    int reloads = 0;
    // Connected before start(), which reads the file and signals before it returns; a later
    // connection would miss the first reload.
    QObject::connect(&watcher, &KeyFileWatcher::reloaded, [&] { ++reloads; });
    watcher.start();
    ASSERT_EQ(reloads, 1);
    EXPECT_NE(watcher.bindings().find(QStringLiteral("SimICPTILS")), nullptr);
    EXPECT_TRUE(
        said.contains(QStringLiteral("input: key file %1: 1 bindings, 1 lines not read").arg(path)))
        << said.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(said.contains(
        QStringLiteral("input: %1:2: 1 fields where a binding has 8 before its description")
            .arg(path)))
        << said.join(QLatin1Char('\n')).toStdString();

    writeReplacing(path, "SimLandingGearUp -1 0 0X22 1 0 0 1 \"Gear up\"\n");
    ASSERT_TRUE(test::waitUntil([&] { return reloads == 2; }));
    // A reload replaces the old bindings as a whole and does not merge into them, so a callback no
    // longer in the file is gone.
    EXPECT_EQ(watcher.bindings().find(QStringLiteral("SimICPTILS")), nullptr);
    EXPECT_NE(watcher.bindings().find(QStringLiteral("SimLandingGearUp")), nullptr);

    // Written into in place, as some editors and scripts do; the replaced file is watched too.
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The text may sit in QFile's buffer until the file is closed at the end of this block, so
        // the wait has to come after it.
        ASSERT_GT(file.write("SimCtrlF1 -1 0 0X3B 2 0 0 1 \"x\"\n"), 0);
    }
    // Truncating and writing can be noticed as separate changes, and a read in between may find
    // the file empty. The test therefore allows more than one reload and waits for the binding
    // itself.
    ASSERT_TRUE(test::waitUntil([&] {
        return reloads >= 3 && watcher.bindings().find(QStringLiteral("SimCtrlF1")) != nullptr;
    }));
}

TEST(KeyFileWatcher, AFileThatAppearsLaterIsRead) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("later.key"));
    QStringList said;
    KeyFileWatcher watcher(path, [&](const QString& line) { said << line; });
    int reloads = 0;
    QObject::connect(&watcher, &KeyFileWatcher::reloaded, [&] { ++reloads; });
    watcher.start();
    // A missing file gives a spoken line but no reloaded signal, so listeners are not told of a
    // read that did not happen.
    EXPECT_EQ(reloads, 0);
    EXPECT_TRUE(said.contains(
        QStringLiteral("input: cannot read the key file %1: no such file").arg(path)));
    // There was no file to watch when the watcher started, so it has to notice the new name
    // appearing in the folder.
    writeReplacing(path, "SimICPTILS -1 0 0X2F 0 0 0 1 \"TILS\"\n");
    ASSERT_TRUE(test::waitUntil([&] { return reloads == 1; }));
    EXPECT_EQ(watcher.bindings().size(), 1);
}

} // namespace
} // namespace zavrix

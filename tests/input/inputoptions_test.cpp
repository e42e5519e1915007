/*
 * Feeds text values to the rows of inputOptionRows() and checks what lands in InputOptions or
 * which reason comes back. Each row judges its own value; checkInputOptions() then judges the
 * options together, so a value can pass its row and still be refused there. The table covers
 * single values, and the two tests after it cover what is stored and how options depend on each
 * other.
 */
#include "input/inputoptions.h"
#include "qtprinters.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zavrix {
namespace {

// Finds the row by its exact name and lets it write into options. A name without a row gives a
// failure rather than a crash, so a misspelt option in the table shows up as a wrong reason or an
// unexpected refusal.
Checked apply(const char* name, const QString& value, InputOptions& options) {
    for (const OptionRow<InputOptions>& row : inputOptionRows()) {
        if (row.name == QLatin1String(name))
            return row.apply(value, options);
    }
    return Checked::failure(QStringLiteral("no such row"));
}

struct OptionCase {
    const char* name;
    const char* option;
    const char* value;
    const char* reason; // null: accepted
};

// GoogleTest prints a parameter through this operator when a case fails, so the output shows the
// case's name instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const OptionCase& c) {
    return out << c.name;
}

class InputOptionValues : public ::testing::TestWithParam<OptionCase> {};

TEST_P(InputOptionValues, AreReadOrRefusedWithAReason) {
    const OptionCase& c = GetParam();
    InputOptions options;
    const Checked checked = apply(c.option, QString::fromUtf8(c.value), options);
    if (!c.reason) {
        EXPECT_TRUE(checked) << checked.reason().toStdString();
        return;
    }
    // Stops here if the value was accepted, since there is then no refusal whose text could be
    // compared.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.reason(), QString::fromUtf8(c.reason));
}

// The press length is tried on both sides of each bound: 1 and 1000 pass, 0 and 1001 do not. An
// IPv6 address needs brackets, so that its own colons are kept apart from the one before the port.
INSTANTIATE_TEST_SUITE_P(
    Table, InputOptionValues,
    ::testing::Values(
        OptionCase{"PressShortest", "input-press-ms", "1", nullptr},
        OptionCase{"PressLongest", "input-press-ms", "1000", nullptr},
        OptionCase{"PressZero", "input-press-ms", "0",
                   "must be a whole number of milliseconds from 1 to 1000, not \"0\""},
        OptionCase{"PressTooLong", "input-press-ms", "1001",
                   "must be a whole number of milliseconds from 1 to 1000, not \"1001\""},
        OptionCase{"ListenPort", "input-listen", "41002", nullptr},
        OptionCase{"ListenAddress", "input-listen", "192.168.1.5:41002", nullptr},
        OptionCase{"ListenIpv6", "input-listen", "[::1]:41002", nullptr},
        OptionCase{"ListenNoPort", "input-listen", "0",
                   "must be PORT or ADDRESS:PORT (port 1 to 65535), not \"0\""},
        OptionCase{"ListenHostName", "input-listen", "pc:41002", "\"pc\" is not an IP address"},
        OptionCase{"KeysEmpty", "keys", "", "needs a file"}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST(InputOptions, ListenAndKeysAreKeptResolved) {
    InputOptions options;
    ASSERT_TRUE(apply("input-listen", QStringLiteral("127.0.0.1:5002"), options));
    EXPECT_EQ(options.listen, (InputListen{QStringLiteral("127.0.0.1"), 5002}));
    ASSERT_TRUE(apply("input-listen", QStringLiteral("41002"), options));
    EXPECT_EQ(options.listen, (InputListen{QString(), 41002}));
    QTemporaryDir folder;
    const Checked folderGiven = apply("keys", folder.path(), options);
    ASSERT_FALSE(folderGiven);
    EXPECT_TRUE(folderGiven.reason().endsWith(QStringLiteral(" is a folder, not a key file")));
    // A relative name is stored as an absolute path, so it begins with a slash and ends in
    // /BMS.key.
    ASSERT_TRUE(apply("keys", QStringLiteral("BMS.key"), options));
    EXPECT_TRUE(options.keysFile->endsWith(QStringLiteral("/BMS.key")));
    EXPECT_TRUE(options.keysFile->startsWith(QLatin1Char('/')));
}

TEST(InputOptions, APressLengthNeedsInputAskedFor) {
    InputOptions options;
    // The row accepts 60 by itself. That nothing uses it is found by checkInputOptions(), which
    // has to run once the options are all set.
    ASSERT_TRUE(apply("input-press-ms", QStringLiteral("60"), options));
    EXPECT_EQ(
        checkInputOptions(options).reason(),
        QStringLiteral("--input-press-ms needs --keys FILE or --input-listen [ADDRESS:]PORT"));
    options.keysFile = QStringLiteral("/tmp/BMS.key");
    EXPECT_TRUE(checkInputOptions(options));
    EXPECT_EQ(options.pressMs, 60);
}

} // namespace
} // namespace zavrix

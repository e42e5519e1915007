// --record and --record-max-size as the server reads them, on the command line and in the
// settings file.
#include "app/serveroptions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zavrix {
namespace {

// Runs the server's option parser without starting a server and checks the folder and size it
// reads, or the error it gives. This helper adds the program name that a real argument list begins
// with, and passes the path of a settings file, empty by default. The tests cover accepted values
// from both places, then refused ones.
ParsedCommandLine parse(QStringList arguments, const QString& settings = {}) {
    arguments.prepend(QStringLiteral("zavrix-server"));
    return parseCommandLine(arguments, StartEnvironment{settings, {}});
}

TEST(RecordOptions, AFolderAndASizeFromTheCommandLineOrTheSettingsFile) {
    QTemporaryDir folder;
    const QString flights = folder.filePath(QStringLiteral("flights"));
    const ParsedCommandLine given =
        parse({QStringLiteral("--record"), flights, QStringLiteral("--record-max-size"),
               QStringLiteral("500M")});
    ASSERT_TRUE(given.error.isEmpty()) << given.error.toStdString();
    EXPECT_EQ(given.options.record.folder, flights);
    // M counts in units of 1024 * 1024, so 500M is 524288000 bytes.
    EXPECT_EQ(given.options.record.maxSize, 500u * 1024 * 1024);

    const QString settings = folder.filePath(QStringLiteral("zavrix-server.conf"));
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The settings file uses the option names without their dashes. 65536 is also the smallest
    // size accepted, so this checks the lower bound too.
    file.write("record=" + flights.toUtf8() + "\nrecord-max-size=65536\n");
    // Closing flushes the text to disk before the parser opens the file by its path.
    file.close();
    const ParsedCommandLine read = parse({}, settings);
    ASSERT_TRUE(read.error.isEmpty()) << read.error.toStdString();
    EXPECT_EQ(read.options.record.folder, flights);
    EXPECT_EQ(read.options.record.maxSize, 65536u);

    EXPECT_TRUE(parse({}).options.record.folder.isEmpty());
}

TEST(RecordOptions, BadValuesAreRefusedWithTheirReason) {
    QTemporaryDir folder;
    const QString aFile = folder.filePath(QStringLiteral("a-file"));
    QFile file(aFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Each case breaks one rule: a size without a folder, a size below 65536, an unknown unit, and
    // a folder path that is taken by a file.
    const struct {
        QStringList arguments;
        const char* said;
    } cases[] = {
        {{QStringLiteral("--record-max-size"), QStringLiteral("1M")},
         "--record-max-size needs --record DIR"},
        {{QStringLiteral("--record"), folder.path(), QStringLiteral("--record-max-size"),
          QStringLiteral("1000")},
         "--record-max-size must be a size in bytes from 65536"},
        {{QStringLiteral("--record"), folder.path(), QStringLiteral("--record-max-size"),
          QStringLiteral("5T")},
         "not \"5T\""},
        {{QStringLiteral("--record"), aFile}, "is a file, not a folder"},
    };
    for (const auto& c : cases) {
        const ParsedCommandLine parsed = parse(c.arguments);
        // Only a part of the message is compared, so its wording around that part may change.
        EXPECT_TRUE(parsed.error.contains(QLatin1String(c.said))) << parsed.error.toStdString();
    }
}

} // namespace
} // namespace zavrix

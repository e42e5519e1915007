// The lines a serial board's port gives the user, as functions: the tests may run as root, for
// whom no device is ever refused.

#include "panels/serialpanel.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix {
namespace {

// The two middle strings are the function's inputs and `line` is the whole text it must return.
// `name` becomes the last part of the test's name, so it has to be unique among the cases and hold
// only letters, digits or underscores.
struct OpenFailureCase {
    const char* name;
    const char* errorString;
    // Empty when joining a group would not help; the expected line then repeats the system's error
    // text and gives no advice.
    const char* groupToJoin;
    const char* line;
};

class SerialOpenFailure : public testing::TestWithParam<OpenFailureCase> {};

TEST_P(SerialOpenFailure, SaysWhatToDo) {
    const OpenFailureCase& c = GetParam();
    EXPECT_EQ(serialOpenFailureLine(QStringLiteral("/dev/ttyACM0"),
                                    QString::fromLatin1(c.errorString),
                                    QString::fromLatin1(c.groupToJoin))
                  .toStdString(),
              c.line);
}

// The first two cases differ only in the group, so a line with a fixed group name would fail one
// of them. The third keeps the error's capital letter, while the permission advice is worded in
// lower case.
INSTANTIATE_TEST_SUITE_P(
    Errors, SerialOpenFailure,
    testing::Values(
        OpenFailureCase{"PermissionDenied", "Permission denied", "dialout",
                        "panel: /dev/ttyACM0: cannot open: permission denied: add your user to "
                        "the group dialout (sudo usermod -aG dialout $USER) and log in again; "
                        "retrying every second"},
        OpenFailureCase{"AnotherDistributionsGroup", "Permission denied", "uucp",
                        "panel: /dev/ttyACM0: cannot open: permission denied: add your user to "
                        "the group uucp (sudo usermod -aG uucp $USER) and log in again; "
                        "retrying every second"},
        OpenFailureCase{"NotThere", "No such file or directory", "",
                        "panel: /dev/ttyACM0: cannot open: No such file or directory; retrying "
                        "every second"}),
    [](const testing::TestParamInfo<OpenFailureCase>& info) { return info.param.name; });

// A device the user may open, or one that is not there, is no matter of groups.
TEST(SerialGroupToJoin, OnlyWhenThePermissionsRefuse) {
    EXPECT_TRUE(serialGroupToJoin(QStringLiteral("/nonexistent/ttyACM0")).isEmpty());
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("tty"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_TRUE(serialGroupToJoin(path).isEmpty());
    // Mode 0 takes access from the owner too; without it the process could still open the file it
    // has just made.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
    // Checked only here, so that the two expectations above also run as root.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens any file: nothing is refused";
    EXPECT_EQ(serialGroupToJoin(path).toStdString(), ::getgrgid(::getgid())->gr_name);
}

} // namespace
} // namespace zavrix

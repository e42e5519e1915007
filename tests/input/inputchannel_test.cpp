/*
 * Runs an InputChannel against a FakeKeyLink, or no link at all, and checks what it reports.
 * Actions go in through actionHandler(), come out as entries in link.sent, and are counted once
 * the link answers. The bus source has an unusable connection in these tests, so the key file and
 * the link are exercised without a D-Bus session.
 */
#include "fakekeylink.h"
#include "flightdata/flightdatastate.h"
#include "input/inputchannel.h"
#include "qtprinters.h"
#include "recordingreporter.h"

#include <QDBusConnection>
#include <QSaveFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zavrix {
namespace {

class InputChannelTest : public ::testing::Test {
protected:
    // The lambda keeps a pointer to the fixture, so a channel must not outlive it. Each test makes
    // its channels as locals, which go before the fixture's members do.
    ChannelContext context() {
        return {state, reporter, [this](const QString& l) { said << l; }};
    }

    FlightDataState state;
    test::RecordingReporter reporter;
    QStringList said;
    // A connection that never was: the bus source cannot start, the rest goes on.
    QDBusConnection noBus{QStringLiteral("input-test-no-bus")};
};

TEST_F(InputChannelTest, NotAskedForItStartsAsNothingAndSaysNothing) {
    InputChannel channel(context(), {}, noBus, nullptr);
    EXPECT_TRUE(channel.start());
    EXPECT_TRUE(channel.servicesText().isEmpty());
    EXPECT_TRUE(channel.statusKey().isEmpty());
    EXPECT_TRUE(said.isEmpty());
}

TEST_F(InputChannelTest, StatusSaysWhetherABridgeIsThereAndCountsTypedAndRefused) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("BMS.key"));
    {
        QSaveFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("SimICPTILS -1 0 0X2F 0 0 0 1 \"TILS\"\r\n");
        ASSERT_TRUE(file.commit());
    }
    InputOptions options;
    options.keysFile = path;

    {
        InputChannel absent(context(), options, noBus, nullptr);
        // A false result does not mean the channel is dead: it still answers actions and reports
        // its status below.
        EXPECT_FALSE(absent.start()); // the bus source only
        EXPECT_TRUE(absent.startFailures().front().line.startsWith(
            QStringLiteral("input: no bus source: no D-Bus session bus")));
        EXPECT_EQ(absent.statusKey(), QStringLiteral("input"));
        // The name is bound in the key file, so it is the absent bridge that refuses it. This one
        // request is the "refused":1 in the JSON.
        EXPECT_FALSE(
            absent.actionHandler()({QStringLiteral("web"), QStringLiteral("SimICPTILS")}).accepted);
        EXPECT_EQ(absent.statusJson(), QByteArray(R"({"bridge":"absent","refused":1,"typed":0})"));
        EXPECT_EQ(absent.servicesText(), QStringLiteral("Input: no bridge"));
    }

    test::FakeKeyLink link;
    InputChannel channel(context(), options, noBus, &link);
    int changes = 0;
    QObject::connect(&channel, &Channel::stateChanged, [&] { ++changes; });
    channel.start();
    EXPECT_TRUE(said.contains(QStringLiteral("input: key file %1: 1 bindings").arg(path)));
    EXPECT_TRUE(
        channel.actionHandler()({QStringLiteral("web"), QStringLiteral("simicptils")}).accepted);
    // Accepted means handed to the link, not yet typed. The typed count reaches 1 after typeLast()
    // answers.
    ASSERT_EQ(link.sent.size(), 1u);
    link.typeLast();
    EXPECT_EQ(channel.statusJson(), QByteArray(R"({"bridge":"connected","refused":0,"typed":1})"));
    EXPECT_EQ(channel.servicesText(), QStringLiteral("Input: bridge connected"));
    // Earlier steps may have signalled any number of times, so the test compares with a snapshot
    // and asks for at least one more signal when the link drops.
    const int before = changes;
    link.setConnected(false);
    EXPECT_GT(changes, before);
    EXPECT_EQ(channel.statusJson(), QByteArray(R"({"bridge":"absent","refused":0,"typed":1})"));
}

} // namespace
} // namespace zavrix

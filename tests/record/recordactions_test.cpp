// Actions in the real server's recording: --record beside --keys on a private session bus, a
// press on the bus refused for want of a bridge, and what zavrix-record makes of it.
#include "formats/recordingfilesource.h"
#include "formats/recordingreader.h"
#include "input/inputbussource.h"
#include "privatebus.h"
#include "serverprocess.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>

namespace zavrix {
namespace {

using testing::PrivateBus;

// Follows one refused key press from the session bus into a recording and out again through the
// record tool. A demo feed fills a shared-memory area, the server records it, and the test calls
// Press over a private bus while no bridge is connected. After the server has ended, readRecording
// collects the samples and actions of its file, and runRecordTool shows the same action through
// info, cut and export. The order matters: the press must come after the recorder has begun and
// the bus name is registered, and the file is read only after the server is gone.
struct Read {
    std::size_t samples = 0;
    std::vector<recording::Action> actions;
};

// A file that does not open gives an empty result, which the caller notices by its sample count of
// zero.
Read readRecording(const QString& path) {
    Read read;
    recording::FileSource file;
    if (!file.open(path.toStdString()))
        return read;
    recording::SampleReader reader(file);
    // Copies the reader's actions after each step, since they are read anew with every next().
    const auto take = [&] {
        read.actions.insert(read.actions.end(), reader.actions().begin(), reader.actions().end());
    };
    while (reader.next()) {
        take();
        ++read.samples;
    }
    // Once more after next() has returned null, so that actions behind the last sample are not
    // missed.
    take();
    return read;
}

// Gives standard output only. A tool that does not start or finish gives an empty array, so the
// callers' checks for expected text fail; the exit code is not looked at.
QByteArray runRecordTool(const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral(ZAVRIX_RECORD_PROGRAM), arguments);
    if (!tool.waitForFinished(60000))
        return {};
    return tool.readAllStandardOutput();
}

// Refused presses are recorded too, with the router's reason: the server needs no bridge.
TEST(RecordActions, ABusPressIsRecordedWithItsSourceAndTheRoutersAnswer) {
    QTemporaryDir runtime, flights, keys;
    QSaveFile keyFile(keys.filePath(QStringLiteral("BMS.key")));
    ASSERT_TRUE(keyFile.open(QIODevice::WriteOnly));
    keyFile.write("SimICPTILS -1 0 0X2F 0 0 0 1 \"ICP: TILS\"\r\n");
    ASSERT_TRUE(keyFile.commit());
    // A name of its own for each run keeps the test away from a real area and from tests running
    // beside it.
    const QString area =
        QStringLiteral("/zavrix-test-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QProcess feed;
    // Runs in the child before the program starts: the kernel then kills the feed if the test dies
    // without reaching terminate().
    feed.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    feed.start(QStringLiteral(ZAVRIX_FEED_PROGRAM),
               {QStringLiteral("--demo"), QStringLiteral("--interval"), QStringLiteral("20"),
                QStringLiteral("--shm-name"), area});
    ASSERT_TRUE(feed.waitForStarted());

    QString path;
    QString client;
    {
        test::ServerProcess server(
            runtime, area.toStdString(),
            {QStringLiteral("--headless"), QStringLiteral("--no-config"),
             QStringLiteral("--interval"), QStringLiteral("20"), QStringLiteral("--keys"),
             keyFile.fileName(), QStringLiteral("--record"), flights.path()},
            {}, [](QProcessEnvironment& environment) {
                // Points the server at the private bus, so its name cannot clash with a server on
                // the user's own session bus.
                environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                                   PrivateBus::address());
            });
        ASSERT_TRUE(server.waitForOutput(QStringLiteral("record: writing ")))
            << server.errors().toStdString();
        QDBusConnection bus =
            QDBusConnection::connectToBus(PrivateBus::address(), QStringLiteral("presser"));
        ASSERT_TRUE(bus.isConnected());
        // The connection's unique name on the bus, which the recorded source must carry after
        // "bus:".
        client = bus.baseService();
        // The recorder's message says nothing about the bus, so the service name is waited for
        // separately before the call.
        ASSERT_TRUE(test::waitUntil([&] {
            return bus.interface()
                ->isServiceRegistered(QStringLiteral("Zavrix.DataServer"))
                .value();
        })) << server.errors().toStdString();
        QDBusMessage press =
            QDBusMessage::createMethodCall(QStringLiteral("Zavrix.DataServer"), inputbus::kPath,
                                           inputbus::kInterface, QStringLiteral("Press"));
        press.setArguments({QStringLiteral("SimICPTILS")});
        const QDBusMessage reply = bus.call(press, QDBus::Block, test::kPatienceMs);
        ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        // A call that runs out of time also comes back as an ErrorMessage, so only this text
        // proves that the refusal came from the server.
        EXPECT_EQ(reply.errorMessage(), QStringLiteral("no bridge is connected"));
        QDBusConnection::disconnectFromBus(QStringLiteral("presser"));
        // Stopped as a user stops it: the recorder writes out what it holds.
        server.process().terminate();
        ASSERT_TRUE(server.process().waitForFinished(test::kPatienceMs));
        const QStringList files = QDir(flights.path()).entryList({QStringLiteral("*.zrec")});
        ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(' ')).toStdString();
        path = QDir(flights.path()).filePath(files.front());
    }
    feed.terminate();
    feed.waitForFinished();

    const Read read = readRecording(path);
    EXPECT_GT(read.samples, 0u);
    ASSERT_EQ(read.actions.size(), 1u);
    const recording::Action& action = read.actions.front();
    EXPECT_EQ(action.source, QStringLiteral("bus:") + client);
    EXPECT_EQ(action.action, QStringLiteral("SimICPTILS"));
    EXPECT_EQ(action.kind, recording::Action::Kind::Press);
    EXPECT_FALSE(action.accepted);
    EXPECT_EQ(action.reason, QStringLiteral("no bridge is connected"));
    EXPECT_GE(action.timeUs, 0);

    EXPECT_TRUE(runRecordTool({QStringLiteral("info"), path}).contains("actions: 1 (1 refused)"));
    // A cut keeps the actions of its span.
    const QString cut = flights.filePath(QStringLiteral("cut.zrec"));
    runRecordTool({QStringLiteral("cut"), path, QStringLiteral("--output"), cut});
    // Given no bounds, the cut covers the whole flight, so its actions must equal the original's.
    EXPECT_EQ(readRecording(cut).actions, read.actions);
    const QByteArray jsonl =
        runRecordTool({QStringLiteral("export"), path, QStringLiteral("--jsonl"),
                       QStringLiteral("--fields"), QStringLiteral("KIAS")});
    // Begins at the action's name, leaving open what stands before it on the line, but fixes the
    // order of the keys from there to the closing brace.
    const QByteArray line = "\"action\":\"SimICPTILS\",\"source\":\"bus:" + client.toUtf8() +
                            "\",\"kind\":\"press\",\"accepted\":false,\"reason\":\"no bridge is "
                            "connected\"}";
    EXPECT_TRUE(jsonl.contains(line)) << jsonl.left(2000).toStdString();
    const QByteArray csv = runRecordTool({QStringLiteral("export"), path, QStringLiteral("--csv"),
                                          QStringLiteral("--fields"), QStringLiteral("KIAS")});
    EXPECT_TRUE(csv.startsWith("time,tick,model,state,KIAS\n"));
    // The CSV has columns for samples only, so the action must not slip in as a row.
    EXPECT_FALSE(csv.contains("SimICPTILS"));
}

} // namespace
} // namespace zavrix

// A main of its own, because QProcess and the bus calls need a QCoreApplication that outlives the
// tests. GoogleTest takes ownership of the PrivateBus environment and sets it up before the first
// test runs, so its address is there when a test asks for it.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new zavrix::testing::PrivateBus);
    return RUN_ALL_TESTS();
}

/*
 * Tests the automation server as a process of its own on a private bus. One test uses it through
 * busctl commands, one kills it while a call is pending, and one measures its memory after large
 * messages. The fixture gives each test a bus connection and afterwards ends whichever process
 * still owns the service name, so the next test finds the name free. Calls that must not bring up
 * a new server switch off bus activation, since the bus can start one through its .service file.
 */
#include "automation/busnames.h"
#include "largemessages.h"
#include "privatebus.h"
#include "serverprocess.h"
#include "testsupport.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QProcess>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>

#include <signal.h>

namespace zavrix {
namespace {

using testing::PrivateBus;

using test::waitUntil;

// A bus round trip through a process the bus starts, in milliseconds.
constexpr int kBusPatienceMs = 20000;

// An exitCode of -1 means busctl did not finish in time, could not be started or crashed.
struct BusctlResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// busctl is an outside client: a new bus connection per command, gone when it exits.
BusctlResult busctl(QStringList args) {
    // Without an explicit address busctl would talk to its default bus and not to the private one.
    args.prepend(QStringLiteral("--address=") + PrivateBus::address());
    QProcess process;
    process.start(QStringLiteral("busctl"), args);
    BusctlResult result;
    // Also false when busctl could not be started, so a missing program ends up here too.
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        result.err = QStringLiteral("busctl did not finish");
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Puts service, path and interface between the verb and the rest: {"get-property", "ShipNorth"}
// becomes get-property, service, path, interface, ShipNorth. The list must hold at least the verb,
// because the first insertion is at index 1.
BusctlResult onObject(const QString& path, QStringList args) {
    // args: verb, member, [signature, values...]
    args.insert(1, QString(bus::kServiceName));
    args.insert(2, path);
    args.insert(3, QString(bus::kObjectInterface));
    return busctl(args);
}

class AutomationProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_clientName = QStringLiteral("process-test-client");
        client = QDBusConnection::connectToBus(PrivateBus::address(), m_clientName);
        ASSERT_TRUE(client.isConnected());
    }

    void TearDown() override {
        // A server the bus started for us is ours to end.
        const auto pid = client.interface()->servicePid(bus::kServiceName);
        // The lookup fails when nobody owns the name, as after a test that killed its server. The
        // check for a positive pid matters as well: kill with pid 0 would signal the test's own
        // process group.
        if (pid.isValid() && pid.value() > 0) {
            ::kill(static_cast<pid_t>(pid.value()), SIGTERM);
            // Waits for the name to go, because the busctl test asserts at its start that no
            // server is registered.
            waitUntil([&] { return !client.interface()->isServiceRegistered(bus::kServiceName); },
                      kBusPatienceMs);
        }
        // Drops the fixture's reference first, so that disconnecting by name can close the
        // connection.
        client = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(m_clientName);
    }

    QDBusConnection client{QString()};

private:
    QString m_clientName;
};

TEST_F(AutomationProcessTest, BusctlSessionWithAServerTheBusStarts) {
    // With a server already running, the call below would not prove that the bus can start one.
    ASSERT_FALSE(client.interface()->isServiceRegistered(bus::kServiceName).value());

    // The first call starts the server through the .service file.
    const BusctlResult created =
        busctl({QStringLiteral("call"), bus::kServiceName, bus::kFactoryPath,
                bus::kFactoryInterface, QStringLiteral("CreateDetached")});
    ASSERT_EQ(created.exitCode, 0) << created.err.toStdString();
    // busctl prints the type signature and then the value; "o" is an object path. The number 1 is
    // expected because the server has just started.
    EXPECT_EQ(created.out, QStringLiteral("o \"/Zavrix/clsFlightData/1\"\n"));
    const QString path = QStringLiteral("/Zavrix/clsFlightData/1");

    EXPECT_EQ(onObject(path, {QStringLiteral("call"), QStringLiteral("FillFlightData")}).exitCode,
              0);
    EXPECT_EQ(onObject(path, {QStringLiteral("get-property"), QStringLiteral("ShipNorth")}).out,
              QStringLiteral("d 0\n"));
    EXPECT_EQ(onObject(path, {QStringLiteral("set-property"), QStringLiteral("LightBits"),
                              QStringLiteral("i"), QStringLiteral("7")})
                  .exitCode,
              0);
    EXPECT_EQ(onObject(path, {QStringLiteral("get-property"), QStringLiteral("LightBits")}).out,
              QStringLiteral("i 7\n"));
    EXPECT_EQ(
        onObject(path, {QStringLiteral("get-property"), QStringLiteral("ClassDescription")}).out,
        QStringLiteral("s \"FlightData\"\n"));
    // For a byte array busctl prints the length before the elements, so this checks for 130 bytes
    // of which the first three are zero.
    EXPECT_TRUE(onObject(path, {QStringLiteral("get-property"), QStringLiteral("DEDLines")})
                    .out.startsWith(QStringLiteral("ay 130 0 0 0")));
    EXPECT_EQ(onObject(path, {QStringLiteral("call"), QStringLiteral("Bearing"),
                              QStringLiteral("n"), QStringLiteral("40")})
                  .out,
              QStringLiteral("d 0\n"));
    // 40 was accepted just above, so 41 pins down the upper limit of the index.
    const BusctlResult outOfRange =
        onObject(path, {QStringLiteral("call"), QStringLiteral("Bearing"), QStringLiteral("n"),
                        QStringLiteral("41")});
    EXPECT_NE(outOfRange.exitCode, 0);
    EXPECT_TRUE(outOfRange.err.contains(QStringLiteral("9: Subscript out of range")))
        << outOfRange.err.toStdString();
    // The signature stands for a uint32, a byte and an array of variants, whose length 0 is the
    // last argument. The expected result, a variant holding int 7, equals what set-property stored
    // above.
    EXPECT_EQ(
        onObject(path, {QStringLiteral("call"), QStringLiteral("Invoke"), QStringLiteral("uyav"),
                        QString::number(0x68030031u), QStringLiteral("2"), QStringLiteral("0")})
            .out,
        QStringLiteral("v i 7\n"));

    // An object made with Create belongs to that busctl, and goes when busctl exits.
    const BusctlResult owned = busctl({QStringLiteral("call"), bus::kServiceName, bus::kFactoryPath,
                                       bus::kFactoryInterface, QStringLiteral("Create")});
    ASSERT_EQ(owned.exitCode, 0);
    // Cuts the path out of a line such as o "/Zavrix/clsFlightData/2" by taking the part between
    // the first and second quote.
    const QString ownedPath = owned.out.section(QLatin1Char('"'), 1, 1);
    // The server learns of the exit through the bus, some time after busctl has gone, so the check
    // is repeated.
    EXPECT_TRUE(waitUntil(
        [&] {
            return onObject(ownedPath, {QStringLiteral("call"), QStringLiteral("FillFlightData")})
                .err.contains(QStringLiteral("No object at"));
        },
        kBusPatienceMs));

    // The detached object has outlived all the busctl processes so far; only this explicit Release
    // ends it.
    EXPECT_EQ(onObject(path, {QStringLiteral("call"), QStringLiteral("Release")}).exitCode, 0);
    EXPECT_NE(onObject(path, {QStringLiteral("call"), QStringLiteral("FillFlightData")}).exitCode,
              0);
}

TEST_F(AutomationProcessTest, ServerEndingFailsPendingAndLaterCallsInsteadOfHanging) {
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), PrivateBus::address());
    server.setProcessEnvironment(environment);
    server.start(QStringLiteral(ZAVRIX_TEST_SERVER), {QStringLiteral("--hold-first-fill-report")});
    ASSERT_TRUE(server.waitForStarted());
    // Calling Create before the name is owned could make the bus start a second server, and the
    // test would then kill the wrong one.
    ASSERT_TRUE(waitUntil(
        [&] { return client.interface()->isServiceRegistered(bus::kServiceName).value(); },
        kBusPatienceMs));

    QDBusMessage create = QDBusMessage::createMethodCall(
        bus::kServiceName, bus::kFactoryPath, bus::kFactoryInterface, QStringLiteral("Create"));
    const QDBusMessage created = client.call(create);
    ASSERT_EQ(created.type(), QDBusMessage::ReplyMessage) << created.errorMessage().toStdString();
    const QString path = qvariant_cast<QDBusObjectPath>(created.arguments().value(0)).path();

    // The fill fails and its report stays on the server's screen: the call is pending.
    const QDBusMessage fill = QDBusMessage::createMethodCall(
        bus::kServiceName, path, bus::kObjectInterface, QStringLiteral("FillFlightData"));
    // The timeout is far longer than the waits below. A timed-out call also ends in NoReply, so a
    // short one could pass for the server's death.
    QDBusPendingCallWatcher pending(client.asyncCall(fill, 120000));
    QByteArray serverOutput;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Output is collected across reads because the awaited words may arrive in pieces.
            server.waitForReadyRead(10);
            serverOutput += server.readAllStandardError();
            return serverOutput.contains("report shown") || pending.isFinished();
        },
        kBusPatienceMs));
    // The wait above also ends when the call finishes early; this tells the two cases apart.
    ASSERT_FALSE(pending.isFinished());

    // SIGKILL leaves the server no chance to answer, so the error has to come from the bus when
    // the connection drops.
    server.kill();
    ASSERT_TRUE(server.waitForFinished());
    ASSERT_TRUE(waitUntil([&] { return pending.isFinished(); }, kBusPatienceMs));
    ASSERT_TRUE(pending.isError());
    EXPECT_EQ(pending.error().type(), QDBusError::NoReply)
        << pending.error().message().toStdString();

    QDBusMessage later = fill;
    // Otherwise the bus would start a new server for this call, and the missing owner would never
    // be reported.
    later.setAutoStartService(false);
    EXPECT_EQ(client.call(later).errorName(),
              QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"));
}

// Regression: 10 MB texts and million-element arrays left the server 38-64 MiB larger for good
// once their clients had gone (glibc raised its mmap threshold and kept the freed pages).
TEST_F(AutomationProcessTest, LargeMessagesLeaveNoMemoryBehindOnceTheClientsLeave) {
    QTemporaryDir runtime;
    const std::string area =
        "/zavrix-test-" + QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
    test::ServerProcess server(runtime, area, {}, {}, [](QProcessEnvironment& environment) {
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), PrivateBus::address());
    });
    ASSERT_TRUE(server.process().waitForStarted());
    ASSERT_TRUE(waitUntil(
        [&] { return client.interface()->isServiceRegistered(bus::kServiceName).value(); },
        kBusPatienceMs));
    const qint64 pid = server.process().processId();
    // Lets start-up settle, so that memory taken while starting is not counted as growth later.
    QThread::msleep(300);
    const qint64 before = testing::residentKiB(pid);

    // Once each: from the second input on, a raised threshold would already keep them.
    constexpr int kRounds = 1;
    // The empty path will do here because only the number of messages is used. The ones to send
    // are built in the loop, once the object's path is known.
    const std::size_t inputs = testing::largeMessages(QString()).size();
    for (std::size_t i = 0; i < inputs; ++i) {
        const QString name = QStringLiteral("large-client-%1").arg(i);
        {
            QDBusConnection sender = QDBusConnection::connectToBus(PrivateBus::address(), name);
            QDBusMessage create =
                QDBusMessage::createMethodCall(bus::kServiceName, bus::kFactoryPath,
                                               bus::kFactoryInterface, QStringLiteral("Create"));
            // If the server died, the bus would otherwise replace it unnoticed, and the pid
            // measured at the end would belong to a process that is gone.
            create.setAutoStartService(false);
            const QDBusMessage created = sender.call(create);
            ASSERT_EQ(created.type(), QDBusMessage::ReplyMessage)
                << created.errorMessage().toStdString();
            const QString path =
                qvariant_cast<QDBusObjectPath>(created.arguments().value(0)).path();
            const testing::LargeMessage input = testing::largeMessages(path)[i];
            for (int round = 0; round < kRounds; ++round) {
                const QDBusMessage reply = sender.call(input.message, QDBus::Block, 60000);
                // Some inputs may be meant to fail; a normal reply has an empty error name, so one
                // comparison covers both outcomes.
                EXPECT_EQ(reply.errorName(), input.expectedError)
                    << input.name.toStdString() << ": " << reply.errorMessage().toStdString();
            }
        }
        QDBusConnection::disconnectFromBus(name);
    }
    // Everyone else is still served.
    QDBusMessage fill =
        QDBusMessage::createMethodCall(bus::kServiceName, bus::kFactoryPath, bus::kFactoryInterface,
                                       QStringLiteral("CreateDetached"));
    fill.setAutoStartService(false);
    EXPECT_EQ(client.call(fill).type(), QDBusMessage::ReplyMessage);

    // Well below the 38 MiB at the low end of the growth described above, with room for ordinary
    // variation. From 30000 KiB before, up to 38192 KiB after is accepted.
    constexpr qint64 kBoundKiB = 8 * 1024;
    qint64 after = 0;
    // Polled because the server handles the departures in its own time; the test passes as soon as
    // one reading is within the bound.
    EXPECT_TRUE(waitUntil(
        [&] {
            after = testing::residentKiB(pid);
            return after - before <= kBoundKiB;
        },
        kBusPatienceMs))
        << "VmRSS " << before << " KiB before, " << after << " KiB after the clients left";
}

} // namespace
} // namespace zavrix

/*
 * Drives input over D-Bus at three depths: the server process without a bridge, the same server
 * with a native bridge connected, and the bus source alone inside this process. The first two
 * share a fixture that writes a key file, starts the server, connects a client and waits for the
 * service name before a test makes its calls. The last one replaces the router with two lambdas
 * that record requests and releases. All of them run on the private bus that main registers as a
 * global test environment.
 */
#include "freeport.h"
#include "input/inputbussource.h"
#include "nativeinputbridge.h"
#include "privatebus.h"
#include "qtprinters.h"
#include "serverprocess.h"
#include "waituntil.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace zavrix {
namespace {

using test::waitUntil;
using testing::PrivateBus;

constexpr QLatin1StringView kServiceName{"Zavrix.DataServer"};

// The real server on a private session bus with a key file and no bridge.
class InputBus : public ::testing::Test {
protected:
    void SetUp() override {
        QSaveFile file(m_folder.filePath(QStringLiteral("BMS.key")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Binds the two callbacks to scan codes 0x2F and 0x2E, which the bridge test expects to
        // see typed.
        file.write("SimICPTILS -1 0 0X2F 0 0 0 1 \"ICP: TILS\"\r\n"
                   "SimICPCNI -1 0 0X2E 0 0 0 1 \"ICP: CNI\"\r\n");
        ASSERT_TRUE(file.commit());
        // The random part, 12 hex digits of a UUID, keeps servers of tests running side by side
        // from sharing an area.
        const std::string area =
            "/zavrix-test-" + QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
        // The virtual hooks are called from SetUp and not from a constructor, so a derived
        // fixture's overrides take effect.
        m_server = std::make_unique<test::ServerProcess>(
            m_runtime, area,
            QStringList{QStringLiteral("--headless"), QStringLiteral("--no-config"),
                        QStringLiteral("--keys"), file.fileName()} +
                moreArguments(),
            QString(), [this](QProcessEnvironment& environment) {
                environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                                   PrivateBus::address());
                addEnvironment(environment);
            });
        m_client = QDBusConnection::connectToBus(PrivateBus::address(), QStringLiteral("client"));
        ASSERT_TRUE(m_client.isConnected());
        // The input source is on the bus before the name is claimed.
        ASSERT_TRUE(waitUntil([&] {
            return m_client.interface()->isServiceRegistered(QString(kServiceName)).value();
        })) << m_server->errors().toStdString();
    }
    void TearDown() override {
        m_server.reset();
        // Qt keeps connections by name: without this, the next test's connectToBus would get the
        // old connection back.
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }

    virtual QStringList moreArguments() const { return {}; }
    virtual void addEnvironment(QProcessEnvironment&) const {}

    QDBusMessage call(const QString& member, const QList<QVariant>& args) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QString(kServiceName), inputbus::kPath, inputbus::kInterface, member);
        message.setArguments(args);
        // With no server on the bus the call then fails, and the bus does not try to start one.
        message.setAutoStartService(false);
        return m_client.call(message, QDBus::Block, test::kPatienceMs);
    }

    // Declared before m_server, so the folders outlive the process that uses them.
    QTemporaryDir m_runtime, m_folder;
    std::unique_ptr<test::ServerProcess> m_server;
    QDBusConnection m_client{QString()};
};

TEST_F(InputBus, PressOfAnUnboundCallbackGetsTheRefusalWithTheNearestNames) {
    // No bridge is connected here either, so this reply also shows that the binding is checked
    // before the bridge.
    const QDBusMessage reply = call(QStringLiteral("Press"), {QStringLiteral("SimICPTILZ")});
    EXPECT_EQ(reply.errorName(), QString(inputbus::kRefusedError));
    EXPECT_EQ(reply.errorMessage(),
              QStringLiteral("SimICPTILZ is not bound in the key file; did you mean SimICPTILS?"));
}

TEST_F(InputBus, PressAndHoldWithoutABridgeAreRefusedSayingSo) {
    // Covers both methods and both kinds of action: callbacks bound in the key file, and a plain
    // key that needs no binding.
    for (const auto& [member, args] :
         {std::pair{QStringLiteral("Press"), QList<QVariant>{QStringLiteral("SimICPTILS")}},
          std::pair{QStringLiteral("Hold"), QList<QVariant>{QStringLiteral("SimICPCNI"), true}},
          std::pair{QStringLiteral("Press"), QList<QVariant>{QStringLiteral("key:Ctrl+F1")}}}) {
        const QDBusMessage reply = call(member, args);
        EXPECT_EQ(reply.errorName(), QString(inputbus::kRefusedError)) << member.toStdString();
        EXPECT_EQ(reply.errorMessage(), QStringLiteral("no bridge is connected"));
    }
}

TEST_F(InputBus, ACallOfTheWrongShapeIsToldItsShape) {
    const QDBusMessage reply = call(QStringLiteral("Hold"), {QStringLiteral("SimICPCNI")});
    // A malformed call gets a standard D-Bus error name, which lets a client tell it from an
    // action that was refused.
    EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
    EXPECT_EQ(reply.errorMessage(),
              QStringLiteral("Hold takes a string and a Boolean (sb), not (s)"));
    const QDBusMessage unknown = call(QStringLiteral("Type"), {QStringLiteral("x")});
    EXPECT_EQ(unknown.errorName(), QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
}

// The same server listening for zavrix-bridge.exe --input, with the mirror's key from the
// environment, and the bridge's own loop (natively) connected to it.
class InputToBridge : public InputBus {
protected:
    QStringList moreArguments() const override {
        return {QStringLiteral("--input-listen"), QStringLiteral("127.0.0.1:%1").arg(m_port)};
    }
    void addEnvironment(QProcessEnvironment& environment) const override {
        // Has to match m_key: each pair of the hex digits 77 is one byte 0x77.
        environment.insert(QStringLiteral("ZAVRIX_MIRROR_KEY"), QString(64, QLatin1Char('7')));
    }

    // Set when the fixture is constructed, before SetUp asks for the arguments, so server and
    // bridge get the same port.
    const std::uint16_t m_port = test::freePort();
    const mirror::Key m_key = [] {
        mirror::Key key{};
        key.fill(0x77);
        return key;
    }();
};

// End to end: a press on the bus reaches the bridge as the key file's scan code, held and let
// go; a hold stays down until its Up.
TEST_F(InputToBridge, APressOnTheBusIsTypedByTheBridgeAsTheKeyFileBindsIt) {
    test::Bridge bridge(m_port, m_key);
    // The bridge retries until the server listens and takes it: until then a press is refused.
    QDBusMessage reply;
    // Refused presses type nothing and the first accepted one ends the loop, so exactly one press
    // lies behind the two events expected below.
    ASSERT_TRUE(waitUntil([&] {
        reply = call(QStringLiteral("Press"), {QStringLiteral("SimICPTILS")});
        return reply.type() == QDBusMessage::ReplyMessage;
    })) << reply.errorMessage().toStdString()
        << m_server->output().toStdString() << bridge.lines().all();
    // The reply and the typing travel separately, so the keys may arrive after the call has
    // returned.
    ASSERT_TRUE(waitUntil([&] { return bridge.keyboard().typed().size() >= 2; }));
    // The last member tells down from up: one press gives 0x2F down, then 0x2F up.
    EXPECT_EQ(bridge.keyboard().typed(),
              (std::vector<mirror::KeyEvent>{{0x2F, false, true}, {0x2F, false, false}}));

    ASSERT_EQ(call(QStringLiteral("Hold"), {QStringLiteral("SimICPCNI"), true}).type(),
              QDBusMessage::ReplyMessage);
    // A hold adds a single event, the third; the fourth comes only with the call that passes
    // false.
    ASSERT_TRUE(waitUntil([&] { return bridge.keyboard().typed().size() >= 3; }));
    EXPECT_EQ(bridge.keyboard().typed().back(), (mirror::KeyEvent{0x2E, false, true}));
    ASSERT_EQ(call(QStringLiteral("Hold"), {QStringLiteral("SimICPCNI"), false}).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(waitUntil([&] { return bridge.keyboard().typed().size() >= 4; }));
    EXPECT_EQ(bridge.keyboard().typed().back(), (mirror::KeyEvent{0x2E, false, false}));
}

// The source alone on the private bus, with a router stand-in: each client is its own source,
// and one that leaves the bus lets go of what it held.
TEST(InputBusSource, AClientThatLeavesTheBusLetsGoOfItsHolds) {
    QDBusConnection server =
        QDBusConnection::connectToBus(PrivateBus::address(), QStringLiteral("source-server"));
    ASSERT_TRUE(server.isConnected());
    std::vector<ActionRequest> requests;
    QStringList released;
    InputBusSource source(
        [&](const ActionRequest& request) {
            requests.push_back(request);
            return ActionAnswer{true, {}};
        },
        [&](const QString& name) { released << name; });
    ASSERT_TRUE(source.start(server)) << source.errorString().toStdString();

    // Kept outside the block because the name is still needed once the client has gone.
    QString holder;
    {
        // The block drops this handle and the pending call before disconnectFromBus below: Qt
        // closes a connection only when no object refers to it any more.
        QDBusConnection client =
            QDBusConnection::connectToBus(PrivateBus::address(), QStringLiteral("holder"));
        holder = client.baseService();
        // The source alone claims no service name here, so the call goes to the connection's
        // unique name.
        QDBusMessage hold = QDBusMessage::createMethodCall(
            server.baseService(), inputbus::kPath, inputbus::kInterface, QStringLiteral("Hold"));
        hold.setArguments({QStringLiteral("SimTriggerSecondDetent"), true});
        // Answered by this thread's event loop: the call waits in it.
        QDBusPendingCall pending = client.asyncCall(hold, test::kPatienceMs);
        ASSERT_TRUE(waitUntil([&] { return pending.isFinished(); }));
        ASSERT_FALSE(pending.isError()) << pending.error().message().toStdString();
    }
    ASSERT_EQ(requests.size(), 1u);
    // The unique name begins with a colon itself, so a client :1.42 becomes the source
    // "bus::1.42".
    EXPECT_EQ(requests[0].source, QStringLiteral("bus:") + holder);
    EXPECT_EQ(requests[0].kind, ActionRequest::Kind::HoldDown);
    EXPECT_EQ(requests[0].action, QStringLiteral("SimTriggerSecondDetent"));
    // An answered call does not end the hold; only leaving the bus does.
    EXPECT_TRUE(released.isEmpty());

    QDBusConnection::disconnectFromBus(QStringLiteral("holder"));
    ASSERT_TRUE(waitUntil([&] { return !released.isEmpty(); }));
    // The release carries the same source string as the request, which is how a router can match
    // the two.
    EXPECT_EQ(released, QStringList{QStringLiteral("bus:") + holder});
    source.stop();
    QDBusConnection::disconnectFromBus(QStringLiteral("source-server"));
}

} // namespace
} // namespace zavrix

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // QtDBus and the waits need an application object, so it is created before any test runs and
    // outlives them all.
    QCoreApplication app(argc, argv);
    ::testing::AddGlobalTestEnvironment(new zavrix::testing::PrivateBus);
    // Sets up the registered environment before the first test and tears it down after the last.
    // GoogleTest owns and deletes that object.
    return RUN_ALL_TESTS();
}

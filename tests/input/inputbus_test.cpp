#include "input/inputbussource.h"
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
        file.write("SimICPTILS -1 0 0X2F 0 0 0 1 \"ICP: TILS\"\r\n"
                   "SimICPCNI -1 0 0X2E 0 0 0 1 \"ICP: CNI\"\r\n");
        ASSERT_TRUE(file.commit());
        const std::string area =
            "/zavrix-test-" + QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
        m_server = std::make_unique<test::ServerProcess>(
            m_runtime, area,
            QStringList{QStringLiteral("--headless"), QStringLiteral("--no-config"),
                        QStringLiteral("--keys"), file.fileName()},
            QString(), [](QProcessEnvironment& environment) {
                environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                                   PrivateBus::address());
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
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }

    QDBusMessage call(const QString& member, const QList<QVariant>& args) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QString(kServiceName), inputbus::kPath, inputbus::kInterface, member);
        message.setArguments(args);
        message.setAutoStartService(false);
        return m_client.call(message, QDBus::Block, test::kPatienceMs);
    }

    QTemporaryDir m_runtime, m_folder;
    std::unique_ptr<test::ServerProcess> m_server;
    QDBusConnection m_client{QString()};
};

TEST_F(InputBus, PressOfAnUnboundCallbackGetsTheRefusalWithTheNearestNames) {
    const QDBusMessage reply = call(QStringLiteral("Press"), {QStringLiteral("SimICPTILZ")});
    EXPECT_EQ(reply.errorName(), QString(inputbus::kRefusedError));
    EXPECT_EQ(reply.errorMessage(),
              QStringLiteral("SimICPTILZ is not bound in the key file; did you mean SimICPTILS?"));
}

TEST_F(InputBus, PressAndHoldWithoutABridgeAreRefusedSayingSo) {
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
    EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
    EXPECT_EQ(reply.errorMessage(),
              QStringLiteral("Hold takes a string and a Boolean (sb), not (s)"));
    const QDBusMessage unknown = call(QStringLiteral("Type"), {QStringLiteral("x")});
    EXPECT_EQ(unknown.errorName(), QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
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

    QString holder;
    {
        QDBusConnection client =
            QDBusConnection::connectToBus(PrivateBus::address(), QStringLiteral("holder"));
        holder = client.baseService();
        QDBusMessage hold = QDBusMessage::createMethodCall(
            server.baseService(), inputbus::kPath, inputbus::kInterface, QStringLiteral("Hold"));
        hold.setArguments({QStringLiteral("SimTriggerSecondDetent"), true});
        // Answered by this thread's event loop: the call waits in it.
        QDBusPendingCall pending = client.asyncCall(hold, test::kPatienceMs);
        ASSERT_TRUE(waitUntil([&] { return pending.isFinished(); }));
        ASSERT_FALSE(pending.isError()) << pending.error().message().toStdString();
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].source, QStringLiteral("bus:") + holder);
    EXPECT_EQ(requests[0].kind, ActionRequest::Kind::HoldDown);
    EXPECT_EQ(requests[0].action, QStringLiteral("SimTriggerSecondDetent"));
    EXPECT_TRUE(released.isEmpty());

    QDBusConnection::disconnectFromBus(QStringLiteral("holder"));
    ASSERT_TRUE(waitUntil([&] { return !released.isEmpty(); }));
    EXPECT_EQ(released, QStringList{QStringLiteral("bus:") + holder});
    source.stop();
    QDBusConnection::disconnectFromBus(QStringLiteral("source-server"));
}

} // namespace
} // namespace zavrix

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    ::testing::AddGlobalTestEnvironment(new zavrix::testing::PrivateBus);
    return RUN_ALL_TESTS();
}

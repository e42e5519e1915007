/*
 * Serves D-Bus automation calls, a shared-memory refresh tick and a TCP frame service from one
 * thread, and checks that a client in a second thread still gets replies taken from one single
 * record. Records start in generationRecord, are encoded into the TestArea, reach the
 * FlightDataState through the link's ticks, and come back over the bus into checkSnapshot. The
 * main thread has to keep its event loop turning while the client blocks on its calls, since
 * timers, sockets and bus replies all depend on it. The client thread alone fills the snapshots
 * and the error text, and the main thread reads them after the join.
 */
#include "automation/automationhost.h"
#include "automation/busnames.h"
#include "flightdata/posixsharedmemory.h"
#include "flightdata/recordfields.h"
#include "flightdata/sharedmemorylink.h"
#include "net/connectionserver.h"
#include "privatebus.h"
#include "testsupport.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zavrix {
namespace {

using testing::PrivateBus;
using testing::RecordingReporter;

// A writable stand-in for the simulator's area, removed again at the end.
class TestArea {
public:
    TestArea()
        : m_name("/zavrix-automation-test-" + std::to_string(::getpid())) {
        // O_EXCL refuses a name that already exists. The descriptor then stays -1, so the
        // destructor neither closes nor unlinks an area this object did not create.
        m_fd = ::shm_open(m_name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        // A new shared memory object has length zero, so it must be sized before the mapping can
        // be touched.
        if (m_fd >= 0 && ::ftruncate(m_fd, kOpenFalconSize) == 0)
            m_base = ::mmap(nullptr, kOpenFalconSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    }
    ~TestArea() {
        // Both tests are needed: the pointer is null if opening or sizing failed, but MAP_FAILED,
        // which is not null, if mmap itself failed.
        if (m_base && m_base != MAP_FAILED)
            ::munmap(m_base, kOpenFalconSize);
        if (m_fd >= 0) {
            ::close(m_fd);
            ::shm_unlink(m_name.c_str());
        }
    }
    bool isValid() const { return m_base && m_base != MAP_FAILED; }
    const std::string& name() const { return m_name; }
    // Valid only while isValid() holds, because the span takes its length from the constant and
    // not from the mapping.
    std::span<std::byte> bytes() { return {static_cast<std::byte*>(m_base), kOpenFalconSize}; }

private:
    std::string m_name;
    int m_fd = -1;
    void* m_base = nullptr;
};

// Every value of the record is the generation number, so a snapshot mixing two records shows.
FlightRecord generationRecord(int generation) {
    FlightRecord record;
    // For generation 12 this is "generation 12", 13 bytes, copied below without a terminator. The
    // NUL that checkSnapshot expects after the digits has to be in the record already.
    const QByteArray text = QByteArray("generation ") + QByteArray::number(generation);
    for (const RecordField& field : kRecordFields) {
        // Each field holds a variant of member pointers. The visitor is instantiated per pointer
        // type, so the member's own type T selects how the number is written.
        std::visit(
            [&](auto FlightRecord::*member) {
                using T = std::remove_reference_t<decltype(record.*member)>;
                if constexpr (std::is_same_v<T, float>)
                    record.*member = static_cast<float>(generation);
                else if constexpr (std::is_same_v<T, std::int32_t>)
                    record.*member = generation;
                else if constexpr (std::is_same_v<T, RecordText>)
                    std::memcpy((record.*member).data(), text.constData(), text.size());
                else if constexpr (std::is_same_v<T, RwrLongs>)
                    (record.*member).fill(generation);
                else
                    (record.*member).fill(static_cast<float>(generation));
            },
            field.member);
    }
    return record;
}

// One client's view of a fill: the generation all its values agree on, or a description of
// the values that disagree.
struct Snapshot {
    int generation = -1;
    std::string problem;
};

Snapshot checkSnapshot(const QVariantMap& values, double bearing40) {
    Snapshot snapshot;
    // These Single members must read 0 whatever the generation is; the other stored Singles must
    // equal it.
    const std::set<std::string> secondEngine{"NozzlePos2", "RPM2", "FTIT2", "OilPressure2"};
    snapshot.generation = values.value(QStringLiteral("VersionNum")).toInt();
    const double g = snapshot.generation;
    for (const auto& member : kMembers) {
        if (!member.isStored())
            continue;
        const QVariant value = values.value(QLatin1String(member.name.data(), member.name.size()));
        bool consistent = true;
        // Texts are compared together with the NUL after the digits. Without it, a text of
        // generation 12 would pass as generation 1, because "generation 12" also starts with
        // "generation 1".
        if (member.type == ValueType::Single)
            consistent =
                value.toDouble() == (secondEngine.count(std::string(member.name)) ? 0.0 : g);
        else if (member.type == ValueType::Long)
            consistent = value.toInt() == snapshot.generation;
        else
            consistent = value.toByteArray().startsWith(
                "generation " + QByteArray::number(snapshot.generation) + '\0');
        if (!consistent)
            snapshot.problem += std::string(member.name) + " ";
    }
    // The bearing comes from a separate call made after GetAll, so a match also shows that ticks
    // running between the two calls left the filled values alone.
    if (bearing40 != g)
        snapshot.problem += "Bearing(40)";
    return snapshot;
}

TEST(AutomationUnderLoad, CallsAreServedBetweenTicksAndSocketTraffic) {
    TestArea area;
    ASSERT_TRUE(area.isValid()) << "cannot create the test's shared memory";
    int generation = 1;
    encodeRecord(RecordLayout::OpenFalcon, generationRecord(generation), area.bytes());

    FlightDataState state;
    RecordingReporter reporter;
    // Client and server need different connection names: connectToBus with a name already in use
    // hands back the existing connection.
    QDBusConnection server =
        QDBusConnection::connectToBus(PrivateBus::address(), QStringLiteral("load-server"));
    AutomationHost host(state, reporter, server);
    ASSERT_TRUE(host.start()) << host.errorString().toStdString();

    // The refresh tick on a real link, and the simulator writing a new record now and then.
    PosixSharedMemory source(area.name());
    SharedMemoryLink link(state, source, reporter);
    int ticks = 0;
    QTimer tickTimer;
    // This handler and the feeding one below both run from this thread's event loop, so a record
    // is not being written while a tick reads it.
    QObject::connect(&tickTimer, &QTimer::timeout, [&] {
        link.RefreshTick(0);
        ++ticks;
    });
    tickTimer.start(1);
    QTimer feedTimer;
    QObject::connect(&feedTimer, &QTimer::timeout, [&] {
        encodeRecord(RecordLayout::OpenFalcon, generationRecord(++generation), area.bytes());
    });
    feedTimer.start(3);

    // The TCP data service on the same thread, with a client asking for frames one after
    // another over loopback.
    ConnectionServer tcpServer(state, reporter);
    // Another process can take the port between closing the probe and listening on it, hence up to
    // five attempts, each with a fresh port.
    for (int attempt = 0; attempt < 5 && !tcpServer.isListening(); ++attempt) {
        QTcpServer probe; // a port nobody uses at this moment
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        tcpServer.setTransmit(true, QString::number(port));
    }
    ASSERT_TRUE(tcpServer.isListening());
    QTcpSocket requester;
    int answers = 0;
    QObject::connect(&requester, &QTcpSocket::connected, [&] { requester.write("?"); });
    // Each arrival of data triggers the next request, which keeps the socket busy. A frame may
    // arrive in pieces, so this counts reads and not frames.
    QObject::connect(&requester, &QTcpSocket::readyRead, [&] {
        requester.readAll();
        ++answers;
        requester.write("?");
    });
    requester.connectToHost(QHostAddress::LocalHost, tcpServer.listeningPort());

    // The automation client in a thread of its own, calling as fast as it is answered.
    std::atomic<bool> done{false};
    std::vector<Snapshot> snapshots;
    std::string clientError;
    std::thread client([&] {
        const QString name = QStringLiteral("load-client");
        {
            // The inner block destroys this connection object before disconnectFromBus runs; the
            // bus connection closes only when no copy is left.
            QDBusConnection bus = QDBusConnection::connectToBus(PrivateBus::address(), name);
            const auto callObject = [&](const QString& path, const QString& interface,
                                        const QString& member, const QVariantList& args = {}) {
                QDBusMessage message =
                    QDBusMessage::createMethodCall(bus::kServiceName, path, interface, member);
                message.setArguments(args);
                // Blocks this thread alone. The main thread must be free to produce the reply,
                // which is why the client cannot share it.
                return bus.call(message, QDBus::Block, 20000);
            };
            const QDBusMessage created =
                callObject(bus::kFactoryPath, bus::kFactoryInterface, QStringLiteral("Create"));
            const QString path =
                qvariant_cast<QDBusObjectPath>(created.arguments().value(0)).path();
            std::set<int> generations;
            // Ends once five different generations were seen, after 3000 fills, or at the first
            // error.
            for (int i = 0; i < 3000 && generations.size() < 5 && clientError.empty(); ++i) {
                const QDBusMessage filled =
                    callObject(path, bus::kObjectInterface, QStringLiteral("FillFlightData"));
                const QDBusMessage all =
                    callObject(path, QStringLiteral("org.freedesktop.DBus.Properties"),
                               QStringLiteral("GetAll"), {QString(bus::kObjectInterface)});
                const QDBusMessage bearing =
                    callObject(path, bus::kObjectInterface, QStringLiteral("Bearing"),
                               {QVariant::fromValue<short>(40)});
                // Create's reply is looked at again here, so a failed Create is reported in the
                // first round.
                for (const QDBusMessage* reply : {&created, &filled, &all, &bearing}) {
                    if (reply->type() != QDBusMessage::ReplyMessage)
                        clientError = reply->errorName().toStdString() + ": " +
                                      reply->errorMessage().toStdString();
                }
                if (!clientError.empty())
                    break;
                snapshots.push_back(checkSnapshot(qdbus_cast<QVariantMap>(all.arguments().value(0)),
                                                  bearing.arguments().value(0).toDouble()));
                generations.insert(snapshots.back().generation);
            }
            callObject(path, bus::kObjectInterface, QStringLiteral("Release"));
        }
        QDBusConnection::disconnectFromBus(name);
        // Set last, after the connection is gone, so the main thread stops serving only when the
        // client needs nothing more.
        done = true;
    });

    test::waitUntil([&] { return done.load(); }, 40000);
    // The join is what makes the unlocked snapshots and clientError readable from here on.
    client.join();
    tickTimer.stop();
    feedTimer.stop();
    tcpServer.closeAll();

    EXPECT_EQ(clientError, "");
    ASSERT_FALSE(snapshots.empty());
    std::set<int> generations;
    for (const Snapshot& snapshot : snapshots) {
        EXPECT_EQ(snapshot.problem, "") << "generation " << snapshot.generation;
        generations.insert(snapshot.generation);
    }
    // The client aims for five generations, but two already prove that fills follow a changing
    // record.
    EXPECT_GE(generations.size(), 2u) << "the record never changed between fills";
    EXPECT_GT(ticks, 0);
    EXPECT_GT(answers, 0);
    EXPECT_GT(tcpServer.framesSent(), 0u);
    EXPECT_TRUE(reporter.reports.empty());
    EXPECT_EQ(link.tickErrorCount(), 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("load-server"));
}

} // namespace
} // namespace zavrix

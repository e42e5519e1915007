#include "flightdata/flightdatastate.h"
#include "formats/frameencoder.h"
#include "net/connectionserver.h"
#include "nettestsupport.h"
#include "recordfixture.h"

#include <QSignalSpy>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

namespace zavrix {
namespace {

using test::waitUntil;

// A client on a Qt socket in the test's own event loop.
class Client {
public:
    bool connectTo(quint16 port) {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        waitUntil([&] {
            return m_socket.state() == QAbstractSocket::ConnectedState ||
                   m_socket.state() == QAbstractSocket::UnconnectedState;
        });
        return m_socket.state() == QAbstractSocket::ConnectedState;
    }

    // Sends a request and returns what has come back once at least `bytes` have.
    QByteArray ask(const QByteArray& request, qsizetype bytes) {
        m_socket.write(request);
        return receive(bytes);
    }

    QByteArray receive(qsizetype bytes) {
        QByteArray received;
        waitUntil([&] {
            received += m_socket.readAll();
            return received.size() >= bytes || !connected();
        });
        return received;
    }

    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    bool waitClosed() {
        return waitUntil([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; });
    }
    void close() { m_socket.disconnectFromHost(); }
    quint16 localPort() const { return m_socket.localPort(); }
    QTcpSocket& socket() { return m_socket; }

private:
    QTcpSocket m_socket;
};

// A client on a plain descriptor, for what a Qt socket will not do: never read, reset.
class RawClient {
public:
    explicit RawClient(int receiveBuffer = 0)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    ~RawClient() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool connectTo(quint16 port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool send(const QByteArray& bytes) {
        return ::send(m_fd, bytes.data(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) ==
               bytes.size();
    }
    // Closes with a reset instead of an orderly end.
    void reset() {
        const linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(m_fd);
        m_fd = -1;
    }
    // Whether the server has ended the connection (end of stream or reset), without reading
    // anything that is waiting.
    bool endedByServer() {
        char byte;
        const ssize_t n = ::recv(m_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // Bytes received and not read yet.
    int waiting() {
        char bytes[16];
        return static_cast<int>(::recv(m_fd, bytes, sizeof bytes, MSG_DONTWAIT | MSG_PEEK));
    }
    quint16 localPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

private:
    int m_fd;
};

class ConnectionServerTest : public testing::Test {
protected:
    ConnectionServerTest() { m_state.record(MemoryModel::OF) = test::fixtureRecord(); }

    // Ticks the box with a free port; retries on the rare race for the port.
    void tick() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = test::freePort();
            m_server.setTransmit(true, QString::number(m_port));
            if (m_server.isListening())
                return;
            m_reporter.reports.clear();
        }
        FAIL() << "no free port to listen on";
    }

    QByteArray frame() const {
        const std::string bytes = frameBytes(m_state.currentRecord(),
                                             layoutOf(m_state.memoryModel()), m_state.simActive());
        return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    }

    bool waitForCount(int count) {
        return waitUntil([&] { return m_server.connectionCount() == count; });
    }

    std::unique_ptr<Client> connectClient() {
        auto client = std::make_unique<Client>();
        const int before = m_server.connectionCount();
        EXPECT_TRUE(client->connectTo(m_port));
        EXPECT_TRUE(waitForCount(before + 1));
        return client;
    }

    FlightDataState m_state;
    test::RecordingReporter m_reporter;
    ConnectionServer m_server{m_state, m_reporter};
    quint16 m_port = 0;
};

TEST_F(ConnectionServerTest, RefusesConnectionsBeforeTheBoxIsTicked) {
    Client client;
    EXPECT_FALSE(client.connectTo(test::freePort()));
    EXPECT_EQ(client.socket().error(), QAbstractSocket::ConnectionRefusedError);
    EXPECT_FALSE(m_server.isListening());
}

TEST_F(ConnectionServerTest, TickFillsHostInfoAndListensWithoutTouchingTheLabel) {
    QSignalSpy hostInfo(&m_server, &ConnectionServer::hostInfoChanged);
    QSignalSpy listening(&m_server, &ConnectionServer::listeningChanged);
    QSignalSpy count(&m_server, &ConnectionServer::connectionCountChanged);
    tick();
    ASSERT_EQ(hostInfo.count(), 1);
    EXPECT_FALSE(hostInfo[0][0].toString().isEmpty());
    EXPECT_EQ(QHostAddress(hostInfo[0][1].toString()).protocol(), QAbstractSocket::IPv4Protocol);
    ASSERT_EQ(listening.count(), 1);
    EXPECT_EQ(listening[0][0].toBool(), true);
    EXPECT_EQ(listening[0][1].value<quint16>(), m_port);
    EXPECT_EQ(m_server.listeningPort(), m_port);
    EXPECT_EQ(count.count(), 0);
    EXPECT_TRUE(m_reporter.reports.empty());
}

TEST_F(ConnectionServerTest, AnswersXWithTheFlagInBothStates) {
    tick();
    auto client = connectClient();
    EXPECT_EQ(client->ask("X", 2), QByteArray("\x00\x00", 2));
    m_state.setSimActive(true);
    EXPECT_EQ(client->ask("X", 2), QByteArray("\xff\xff", 2));
}

class OneFramePerArrival : public ConnectionServerTest,
                           public testing::WithParamInterface<QByteArray> {};

// Whatever arrives gets exactly one frame: the flag asked for next comes right after it.
TEST_P(OneFramePerArrival, AnswersWithExactlyOneFrame) {
    tick();
    auto client = connectClient();
    const QByteArray expected = frame();
    EXPECT_EQ(client->ask(GetParam(), expected.size()), expected);
    EXPECT_EQ(client->ask("X", 2), QByteArray("\x00\x00", 2));
}

INSTANTIATE_TEST_SUITE_P(ConnectionServer, OneFramePerArrival,
                         testing::Values(QByteArray("x"), QByteArray("X\r\n"), QByteArray("XX"),
                                         QByteArray(" X"), QByteArray("\0", 1),
                                         QByteArray("\xff\x00X\r\x80", 5), QByteArray("GET /")),
                         [](const auto& info) { return "request" + std::to_string(info.index); });

TEST_F(ConnectionServerTest, FrameFollowsTheMemoryModel) {
    tick();
    auto client = connectClient();
    m_state.setMemoryModel(MemoryModel::BMS2);
    m_state.record(MemoryModel::BMS2) = test::fixtureRecord();
    m_state.setSimActive(true);
    const std::string expected = test::joinFrame(test::fixtureValues(true, true));
    EXPECT_EQ(client->ask("?", static_cast<qsizetype>(expected.size())).toStdString(), expected);
    // The AF copy has never been filled: all zeros.
    m_state.setMemoryModel(MemoryModel::AF);
    EXPECT_EQ(client->ask("?", frame().size()), frame());
}

// A frame is sent again only while record, layout and flag are bit for bit the same: a change
// of one bit (0 to -0, a NaN's payload), of the flag or of the layout gives a new frame.
TEST_F(ConnectionServerTest, EveryChangeReachesTheNextFrame) {
    tick();
    auto client = connectClient();
    auto expectCurrentFrame = [&] { EXPECT_EQ(client->ask("?", frame().size()), frame()); };
    expectCurrentFrame();
    expectCurrentFrame();
    FlightRecord& record = m_state.record(MemoryModel::OF);
    record.Alpha = -record.Alpha;
    expectCurrentFrame();
    record.FuelFlow = test::bitsToSingle(0x7fc00002);
    expectCurrentFrame();
    record.DEDLines[129] = 'Z';
    expectCurrentFrame();
    m_state.setSimActive(true);
    expectCurrentFrame();
    m_state.setMemoryModel(MemoryModel::BMS2);
    m_state.record(MemoryModel::BMS2) = record;
    const QByteArray bms2 = frame();
    expectCurrentFrame();
    m_state.setMemoryModel(MemoryModel::OF);
    EXPECT_NE(frame(), bms2);
    expectCurrentFrame();
}

// The connections label counts open connections; a new connection takes the lowest free
// element, so no open connection is ever overwritten.
TEST_F(ConnectionServerTest, ElementIndexesAndLabelThroughConnectAndClose) {
    tick();
    QSignalSpy labels(&m_server, &ConnectionServer::connectionCountChanged);
    auto first = connectClient();
    auto second = connectClient();
    EXPECT_EQ(m_server.elementForPeerPort(first->localPort()), 1);
    EXPECT_EQ(m_server.elementForPeerPort(second->localPort()), 2);

    second->close();
    ASSERT_TRUE(waitForCount(1));
    auto third = connectClient();
    EXPECT_EQ(m_server.elementForPeerPort(third->localPort()), 2);

    // First and second open, the first closes, another arrives: it must not take element 2.
    first->close();
    ASSERT_TRUE(waitForCount(1));
    auto fourth = connectClient();
    EXPECT_EQ(m_server.elementForPeerPort(fourth->localPort()), 1);
    EXPECT_EQ(m_server.elementForPeerPort(third->localPort()), 2);
    EXPECT_EQ(m_server.openElements(), QList<int>({1, 2}));

    QList<int> shown;
    for (const auto& call : labels)
        shown.append(call[0].toInt());
    EXPECT_EQ(shown, QList<int>({1, 2, 1, 2, 1, 2}));

    // Both still get their own answers.
    EXPECT_EQ(third->ask("a", frame().size()), frame());
    EXPECT_EQ(fourth->ask("X", 2), QByteArray("\x00\x00", 2));
}

TEST_F(ConnectionServerTest, UntickClosesEverythingAndTickListensAnewOnTheNewPort) {
    tick();
    auto first = connectClient();
    auto second = connectClient();
    QSignalSpy labels(&m_server, &ConnectionServer::connectionCountChanged);
    QSignalSpy listening(&m_server, &ConnectionServer::listeningChanged);

    m_server.setTransmit(false, QString::number(m_port));
    EXPECT_FALSE(m_server.isListening());
    EXPECT_EQ(m_server.connectionCount(), 0);
    ASSERT_EQ(labels.count(), 1);
    EXPECT_EQ(labels[0][0].toInt(), 0);
    ASSERT_EQ(listening.count(), 1);
    EXPECT_FALSE(listening[0][0].toBool());
    EXPECT_TRUE(first->waitClosed());
    EXPECT_TRUE(second->waitClosed());
    Client refused;
    EXPECT_FALSE(refused.connectTo(m_port));

    const quint16 oldPort = m_port;
    tick();
    EXPECT_NE(m_port, 0);
    EXPECT_EQ(m_server.listeningPort(), m_port);
    auto again = connectClient();
    EXPECT_EQ(m_server.elementForPeerPort(again->localPort()), 1);
    EXPECT_EQ(again->ask("b", frame().size()), frame());
    if (oldPort != m_port) {
        Client old;
        EXPECT_FALSE(old.connectTo(oldPort));
    }
}

struct ListenFailure {
    const char* portText; // "*" stands for a port that is in use
    const char* says;
    friend void PrintTo(const ListenFailure& f, std::ostream* os) {
        *os << '"' << f.portText << '"';
    }
};

class FailedListen : public ConnectionServerTest,
                     public testing::WithParamInterface<ListenFailure> {};

TEST_P(FailedListen, ReportsWhyAndOnWhichPortAndGoesOn) {
    QTcpServer occupier;
    ASSERT_TRUE(occupier.listen(QHostAddress::Any, 0));
    QString portText = QString::fromLatin1(GetParam().portText);
    if (portText == QLatin1String("*"))
        portText = QString::number(occupier.serverPort());
    QSignalSpy failed(&m_server, &ConnectionServer::listenFailed);

    m_server.setTransmit(true, portText);
    EXPECT_FALSE(m_server.isListening());
    EXPECT_EQ(failed.count(), 1);
    ASSERT_EQ(m_reporter.reports.size(), 1u);
    const ErrorReport& report = m_reporter.reports[0];
    EXPECT_EQ(report.title, QStringLiteral("Zavrix Error"));
    EXPECT_TRUE(report.text.contains(QString::fromLatin1(GetParam().says)))
        << report.text.toStdString();
    if (QString::fromLatin1(GetParam().portText) == QLatin1String("*")) {
        EXPECT_TRUE(report.text.contains(portText)) << report.text.toStdString();
    }

    // The program goes on: the next tick with a good port listens.
    m_reporter.reports.clear();
    tick();
    EXPECT_TRUE(m_server.isListening());
}

INSTANTIATE_TEST_SUITE_P(ConnectionServer, FailedListen,
                         testing::Values(ListenFailure{"*", "in use"}, ListenFailure{"0", "port 0"},
                                         ListenFailure{"70000", "port 70000"},
                                         ListenFailure{"-80", "port -80"},
                                         ListenFailure{"65535.5", "port 65536"},
                                         ListenFailure{"abc", "\"abc\""},
                                         ListenFailure{"", "not a number"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// A client that asks and never reads is closed once a megabyte waits for it; the others are
// served throughout.
TEST_F(ConnectionServerTest, ClosesAClientThatNeverReads) {
    tick();
    auto reader = connectClient();
    RawClient hoarder(4096);
    ASSERT_TRUE(hoarder.connectTo(m_port));
    ASSERT_TRUE(waitForCount(2));

    bool closed = false;
    for (int request = 0; request < 20000 && !closed; ++request) {
        const quint64 sent = m_server.framesSent();
        if (!hoarder.send("R"))
            break;
        waitUntil([&] {
            closed = m_server.connectionCount() == 1;
            return closed || m_server.framesSent() > sent;
        });
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(m_server.openElements(), QList<int>({1}));
    EXPECT_EQ(reader->ask("still there?", frame().size()), frame());
    EXPECT_TRUE(m_reporter.reports.empty());
}

// Resets, silent clients, and huge binary requests leave every other client served.
TEST_F(ConnectionServerTest, BadClientsLeaveTheOthersServed) {
    tick();
    auto good = connectClient();
    RawClient silent;
    ASSERT_TRUE(silent.connectTo(m_port));
    RawClient resetter;
    ASSERT_TRUE(resetter.connectTo(m_port));
    ASSERT_TRUE(waitForCount(3));
    ASSERT_TRUE(resetter.send("asks and leaves at once"));
    resetter.reset();
    ASSERT_TRUE(waitForCount(2));

    auto flooder = connectClient();
    QByteArray huge(4 << 20, '\0');
    for (qsizetype i = 0; i < huge.size(); ++i)
        huge[i] = static_cast<char>(i * 131);
    flooder->socket().write(huge);

    EXPECT_EQ(good->ask("frame please", frame().size()), frame());
    EXPECT_EQ(good->ask("X", 2), QByteArray("\x00\x00", 2));
    const QByteArray flood = flooder->receive(frame().size());
    EXPECT_EQ(flood.left(frame().size()), frame());
    EXPECT_EQ(m_server.connectionCount(), 3);
    EXPECT_TRUE(m_reporter.reports.empty());
}

TEST_F(ConnectionServerTest, RefusesConnectionsBeyondTheLimitAndRecovers) {
    m_server.setMaxConnections(2);
    tick();
    auto first = connectClient();
    auto second = connectClient();
    Client third;
    third.connectTo(m_port);
    EXPECT_TRUE(third.waitClosed());
    EXPECT_EQ(m_server.connectionCount(), 2);

    first->close();
    ASSERT_TRUE(waitForCount(1));
    auto fourth = connectClient();
    EXPECT_EQ(fourth->ask("c", frame().size()), frame());
}

// Out of descriptors, new clients are refused at once; once a client leaves, they are served.
TEST_F(ConnectionServerTest, RunningOutOfDescriptorsRefusesAndRecovers) {
    tick();
    // Client sockets need descriptors too; make them before the limit is lowered.
    RawClient first, refused, later;
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);

    // Lower the limit so that exactly one descriptor number stays free.
    std::set<int> used;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir))
                used.insert(std::atoi(entry->d_name));
        ::closedir(dir);
    }
    int firstFree = 0;
    while (used.count(firstFree) != 0)
        ++firstFree;
    const rlimit lowered{static_cast<rlim_t>(firstFree + 1), original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    ASSERT_TRUE(first.connectTo(m_port));
    ASSERT_TRUE(waitForCount(1));
    ASSERT_TRUE(refused.connectTo(m_port));
    EXPECT_TRUE(waitUntil([&] { return refused.endedByServer(); }));
    EXPECT_EQ(m_server.connectionCount(), 1);

    first.reset();
    ASSERT_TRUE(waitForCount(0));
    ASSERT_TRUE(later.connectTo(m_port));
    EXPECT_TRUE(waitForCount(1));
    ASSERT_TRUE(later.send("X"));
    EXPECT_TRUE(waitUntil([&] { return later.waiting() == 2; }));

    ::setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_TRUE(m_server.isListening());
}

// The listening descriptor of a port in this process, found among our open descriptors.
int listeningDescriptorOf(quint16 port) {
    for (int fd = 0; fd < 65536; ++fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
            continue;
        sockaddr_in6 address{};
        socklen_t addressLength = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
            ntohs(address.sin6_port) == port) // sin_port and sin6_port sit at the same offset
            return fd;
    }
    return -1;
}

// Regression: with Qt's listen queue of 50, a burst of panels connecting while the server was
// busy overflowed it; the kernel dropped the rest, whose clients believed they were connected
// and waited 20 to 45 s for the retransmissions. Now the kernel queues the whole burst, and
// one accept round takes all of it.
TEST_F(ConnectionServerTest, ABurstOfConnectionsIsQueuedWholeAndEveryClientAnswered) {
    constexpr int kBurst = 1000;
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const rlim_t needed = 2 * kBurst + 200;
    if (original.rlim_cur < needed) {
        if (original.rlim_max < needed)
            GTEST_SKIP() << "needs " << needed << " descriptors";
        const rlimit raised{needed, original.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    tick();
    const int listening = listeningDescriptorOf(m_port);
    ASSERT_GE(listening, 0);
    tcp_info info{};
    socklen_t length = sizeof info;
    ASSERT_EQ(::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    // For a listening socket the kernel reports its queue limit in tcpi_sacked.
    const int somaxconn = [] {
        int value = 4096;
        if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
            if (std::fscanf(file, "%d", &value) != 1)
                value = 4096;
            std::fclose(file);
        }
        return value;
    }();
    EXPECT_EQ(static_cast<int>(info.tcpi_sacked),
              std::min(ConnectionServer::kListenBacklog, somaxconn));

    // The burst arrives while the event loop is busy elsewhere: nothing is accepted meanwhile.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kBurst; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->connectTo(m_port)) << "client " << i;
    }
    length = sizeof info;
    ASSERT_EQ(::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    if (somaxconn >= kBurst)
        EXPECT_EQ(static_cast<int>(info.tcpi_unacked), kBurst)
            << "every request waits in the queue";

    for (auto& client : clients)
        ASSERT_TRUE(client->send("X"));
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const auto& client) { return client->waiting() == 2; });
    }));
    EXPECT_EQ(m_server.connectionCount(), kBurst);
    clients.clear();
    EXPECT_TRUE(waitForCount(0));
    ::setrlimit(RLIMIT_NOFILE, &original);
}

TEST_F(ConnectionServerTest, ShutdownClosesEveryClientAndTheListener) {
    tick();
    auto first = connectClient();
    auto second = connectClient();
    auto third = connectClient();
    second->close();
    ASSERT_TRUE(waitForCount(2));

    m_server.closeAll();
    EXPECT_TRUE(first->waitClosed());
    EXPECT_TRUE(third->waitClosed());
    EXPECT_FALSE(m_server.isListening());
    EXPECT_EQ(m_server.connectionCount(), 0);
    Client late;
    EXPECT_FALSE(late.connectTo(m_port));
}

// A failed send is reported in the frame sender's box and the server goes on.
TEST_F(ConnectionServerTest, FrameSenderReportsAFailedSend) {
    tick();
    auto client = connectClient();
    m_server.BlowItOutYourTCPIPPort(99);
    ASSERT_EQ(m_reporter.reports.size(), 1u);
    EXPECT_EQ(m_reporter.reports[0].title, QStringLiteral("Zavrix Error"));
    EXPECT_TRUE(m_reporter.reports[0].text.contains(
        QStringLiteral("\rGenerated by: BlowItOutYourTCPIPPort\rSource: ")));
    EXPECT_EQ(client->ask("d", frame().size()), frame());
}

} // namespace
} // namespace zavrix

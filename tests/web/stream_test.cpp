// The stream of the web service running in this process, on loopback: a client that never
// reads beside one that does (the first stays bounded and is closed, the second keeps its
// rate), changes of the simulator state and of the model, and the rate cap.

#include "flightdata/recordchanges.h"
#include "rawjson.h"
#include "web/webservice.h"
#include "webtestsupport.h"

#include <QTimer>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <cstdio>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zavrix;
using namespace zavrix::test;

namespace {

// A WebSocket client made of a bare socket with a tiny receive buffer that sends its
// handshake and then never reads a byte.
class SilentClient {
public:
    explicit SilentClient(quint16 port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int bufferBytes = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const char handshake[] = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        m_connected = m_connected && ::send(m_fd, handshake, sizeof handshake - 1, 0) > 0;
    }
    ~SilentClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }

private:
    int m_fd = -1;
    bool m_connected = false;
};

TEST(SlowStreamClient, StaysBoundedIsClosedAndTheOthersKeepTheirRate) {
    const StreamLimits limits{64 * 1024, 700};
    FlightDataState state;
    state.setSimActive(true);
    RecordChangeDetector changes(state);
    WebService web(state, WebStatus{}, limits);
    QObject::connect(&changes, &RecordChangeDetector::changed, &web, &WebService::publish);
    ASSERT_TRUE(web.start(QHostAddress(QHostAddress::LocalHost), 0))
        << web.errorString().toStdString();

    // Every tick changes every value, so each message is the whole record (about 6 KB).
    int ticks = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        FlightRecord& record = state.record(MemoryModel::OF);
        const float step = static_cast<float>(++ticks);
        record.KIAS = step;
        record.Bearing.fill(step);
        record.Lethality.fill(-step);
        record.DEDLines.fill(static_cast<char>(ticks));
        changes.update();
    });
    tick.start(2);

    QWebSocket reader;
    int received = 0;
    QObject::connect(&reader, &QWebSocket::textMessageReceived,
                     [&](const QString&) { ++received; });
    reader.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/stream").arg(web.port())));
    ASSERT_TRUE(waitUntil([&] { return received > 0; }));

    SilentClient silent(web.port());
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(waitUntil([&] { return web.streamClientCount() == 2; }));

    // Until the silent client is dropped, its backlog never passes the limit by more than one
    // message, and the reader keeps getting a message per tick.
    qint64 largestBacklog = 0;
    const int ticksBefore = ticks;
    const int receivedBefore = received;
    const bool dropped = waitUntil(
        [&] {
            largestBacklog = std::max(largestBacklog, web.largestStreamBacklog());
            return web.streamClientCount() == 1;
        },
        30000);
    const int ticksDuring = ticks - ticksBefore;
    const int receivedDuring = received - receivedBefore;
    tick.stop();

    std::printf("ticks %d, received %d, largest backlog %lld bytes\n", ticksDuring, receivedDuring,
                static_cast<long long>(largestBacklog));
    EXPECT_TRUE(dropped);
    EXPECT_LE(largestBacklog, limits.maxUnwrittenBytes + 16 * 1024);
    EXPECT_GT(largestBacklog, limits.maxUnwrittenBytes / 2) << "the silent client never filled up";
    EXPECT_GE(receivedDuring, ticksDuring * 8 / 10)
        << receivedDuring << " messages for " << ticksDuring << " ticks";
    EXPECT_EQ(reader.state(), QAbstractSocket::ConnectedState);
}

} // namespace

namespace {

// The web service in this process, ticked by hand.
struct InProcessService {
    InProcessService() {
        QObject::connect(&changes, &RecordChangeDetector::changed, &web, &WebService::publish);
        QObject::connect(&changes, &RecordChangeDetector::stillTick, &web, &WebService::stillTick);
        started = web.start(QHostAddress(QHostAddress::LocalHost), 0);
    }
    FlightDataState state;
    RecordChangeDetector changes{state};
    WebService web{state, WebStatus{{}, [this] { return changes.liveStatus(); }}};
    bool started = false;
};

struct Messages {
    explicit Messages(quint16 port, const QString& query) {
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString& m) { list.push_back(m.toLatin1()); });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/stream?%2").arg(port).arg(query)));
    }
    RawJson next() {
        if (!waitUntil([&] { return read < list.size(); }))
            throw std::runtime_error("no stream message");
        return RawJsonReader::parse(list[read++].toStdString());
    }
    QWebSocket socket;
    std::vector<QByteArray> list;
    std::size_t read = 0;
};

TEST(Stream, FollowsTheSimulatorStateAndTheModel) {
    InProcessService service;
    ASSERT_TRUE(service.started);
    service.changes.update();
    Messages client(service.web.port(), QStringLiteral("fields=KIAS,RPM2,Bearing"));
    RawJson message = client.next();
    EXPECT_EQ(message.keys(), (std::vector<std::string>{"api", "tick", "state", "age", "model",
                                                        "simActive", "KIAS", "Bearing"}));
    EXPECT_EQ(message.find("Bearing")->items.size(), 41u);

    service.state.setSimActive(true);
    service.changes.update();
    message = client.next();
    // The simulator's area appears: the values are live.
    EXPECT_EQ(message.keys(), (std::vector<std::string>{"tick", "state", "age", "simActive"}));
    EXPECT_TRUE(message.find("simActive")->boolean);
    EXPECT_EQ(message.find("state")->string, U"active");
    EXPECT_EQ(message.find("tick")->number, "2");

    // A new layout: the whole selection again, with the fields the new model has.
    service.state.setMemoryModel(MemoryModel::BMS2);
    service.changes.update();
    message = client.next();
    EXPECT_EQ(message.keys(),
              (std::vector<std::string>{"tick", "model", "simActive", "KIAS", "RPM2", "Bearing"}));
    EXPECT_EQ(message.find("Bearing")->items.size(), 21u);
    EXPECT_EQ(message.find("model")->string, U"BMS2");
}

TEST(Stream, ARateCapMergesTicksAndTheLatestValueWins) {
    InProcessService service;
    ASSERT_TRUE(service.started);
    service.changes.update();
    Messages client(service.web.port(), QStringLiteral("fields=KIAS,Mach&hz=4"));
    client.next();
    // Ticks far faster than the cap, each changing KIAS, one also Mach.
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 1; i <= 60; ++i) {
        service.state.record(MemoryModel::OF).KIAS = static_cast<float>(i);
        if (i == 3)
            service.state.record(MemoryModel::OF).Mach = 0.5f;
        service.changes.update();
        QTest::qWait(5);
    }
    QTest::qWait(400); // one more capped interval: whatever was held goes out
    const std::size_t messages = client.list.size() - client.read;
    const auto allowed = static_cast<std::size_t>(elapsed.elapsed() / 250 + 1);
    EXPECT_GE(messages, 1u);
    EXPECT_LE(messages, allowed) << "60 ticks, at most 4 messages per second";
    RawJson last;
    bool sawMach = false;
    bool sawMerged = false;
    while (client.read < client.list.size()) {
        last = client.next();
        sawMach = sawMach || last.find("Mach") != nullptr;
        sawMerged = sawMerged || last.find("merged") != nullptr;
    }
    EXPECT_TRUE(sawMach) << "a change merged into a held message is not lost";
    EXPECT_TRUE(sawMerged) << "a message that stands for several ticks says so";
    EXPECT_EQ(last.find("KIAS")->number, "60.0");
}

} // namespace

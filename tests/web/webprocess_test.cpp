// The web service of the real zavrix-server, on loopback, reading a real shared-memory area.

#include "jsoncheck.h"
#include "testarea.h"
#include "webserverprocess.h"

#include <QTcpServer>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <vector>

using namespace zavrix;
using namespace zavrix::test;

namespace {

const QString kServer = QStringLiteral(ZAVRIX_SERVER_PATH);

std::vector<std::byte> bytesOf(const FlightRecord& record, MemoryModel model) {
    std::vector<std::byte> bytes(recordSize(model));
    encodeRecord(layoutOf(model), record, bytes);
    return bytes;
}

RawJson parse(const QByteArray& json) {
    return RawJsonReader::parse(json.toStdString());
}

// The record as the server sees it: only the layout's fields survive the area.
FlightRecord throughArea(const FlightRecord& record, MemoryModel model) {
    FlightRecord decoded{};
    decodeRecord(layoutOf(model), bytesOf(record, model), decoded);
    return decoded;
}

std::optional<std::int32_t> versionOf(const QByteArray& json) {
    try {
        const RawJson document = parse(json);
        if (const RawJson* version = document.find("VersionNum"))
            return parseLong(version->number);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

class FlightDataOverHttp : public testing::TestWithParam<MemoryModel> {};

TEST_P(FlightDataOverHttp, IsTheRecordTheFeedWroteBitForBit) {
    const MemoryModel model = GetParam();
    TestArea area(uniqueAreaName(), recordSize(model));
    WebServerProcess server(kServer, area.name(),
                            {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                             QStringLiteral("--interval"), QStringLiteral("10"),
                             QStringLiteral("--model"), QString::fromLatin1(modelCode(model))});
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0) << server.errors().toStdString();

    for (std::uint32_t seed : {11u, 12u, 13u}) {
        FlightRecord record = awkwardRecord(seed * 7919);
        record.VersionNum = static_cast<std::int32_t>(seed);
        area.write(bytesOf(record, model));
        QByteArray json;
        ASSERT_TRUE(waitFor([&] {
            json = httpGet(port, "/api/flightdata").body;
            return versionOf(json) == record.VersionNum;
        })) << json.toStdString();
        expectWholeDocument(parse(json), throughArea(record, model), model, true);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, FlightDataOverHttp,
                         testing::Values(MemoryModel::OF, MemoryModel::BMS2, MemoryModel::AF),
                         [](const auto& info) { return std::string(modelCode(info.param)); });

// Collects the text messages of one stream client.
class StreamReader {
public:
    explicit StreamReader(quint16 port, const QString& query = {}) {
        QObject::connect(
            &m_socket, &QWebSocket::textMessageReceived,
            [this](const QString& message) { m_messages.push_back(message.toLatin1()); });
        QUrl url(QStringLiteral("ws://127.0.0.1:%1/api/stream").arg(port));
        if (!query.isEmpty())
            url.setQuery(query);
        m_socket.open(url);
    }
    // The next message, parsed; a failed test when none comes.
    RawJson next(int timeoutMs = 10000) {
        if (!waitFor([&] { return m_read < m_messages.size(); }, timeoutMs))
            throw std::runtime_error("no stream message");
        return parse(m_messages[m_read++]);
    }
    std::size_t unread() const { return m_messages.size() - m_read; }

private:
    QWebSocket m_socket;
    std::vector<QByteArray> m_messages;
    std::size_t m_read = 0;
};

struct StreamFixture : testing::Test {
    StreamFixture()
        : area(uniqueAreaName(), kOpenFalconSize)
        , server(kServer, area.name(),
                 {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                  QStringLiteral("--interval"), QStringLiteral("10")}) {}

    void write(const FlightRecord& record) { area.write(bytesOf(record, MemoryModel::OF)); }

    TestArea area;
    WebServerProcess server;
};

std::vector<std::string> keysOf(const RawJson& message) {
    return message.keys();
}

TEST_F(StreamFixture, DeltasHoldExactlyTheChangedFields) {
    FlightRecord record = awkwardRecord(5);
    record.KIAS = 300.0f;
    write(record);
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("status: Zavrix")));

    StreamReader all(port);
    StreamReader some(port, QStringLiteral("fields=KIAS,Mach"));
    expectWholeDocument(all.next(), throughArea(record, MemoryModel::OF), MemoryModel::OF, true);
    EXPECT_EQ(keysOf(some.next()),
              (std::vector<std::string>{"model", "simActive", "Mach", "KIAS"}));

    // One table of steps: what changes, and the keys each client must then see (in the
    // field table's order).
    struct Step {
        const char* what;
        std::function<void(FlightRecord&)> change;
        std::vector<std::string> allKeys;
        std::vector<std::string> someKeys; // empty: no message
    };
    const std::vector<Step> steps{
        {"three fields",
         [](FlightRecord& r) {
             r.KIAS = 301.0f;
             r.Bearing[3] = std::bit_cast<float>(0x7fc00123u);
             r.DEDLines[7] = '\r';
         },
         {"KIAS", "DEDLines", "Bearing"},
         {"KIAS"}},
        {"a field the small client skips", [](FlightRecord& r) { r.Yaw = -0.0f; }, {"Yaw"}, {}},
        {"-0 to +0", [](FlightRecord& r) { r.Yaw = 0.0f; }, {"Yaw"}, {}},
        {"NaN payload",
         [](FlightRecord& r) { r.Mach = std::bit_cast<float>(0xffc00001u); },
         {"Mach"},
         {"Mach"}},
        {"another NaN payload",
         [](FlightRecord& r) { r.Mach = std::bit_cast<float>(0xffc00002u); },
         {"Mach"},
         {"Mach"}},
        {"a long and a text byte over 127",
         [](FlightRecord& r) {
             r.LightBits = -2147483647 - 1;
             r.PFLInvert[129] = static_cast<char>(0xfe);
         },
         {"LightBits", "PFLInvert"},
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(record);
        write(record);
        const RawJson message = all.next();
        EXPECT_EQ(keysOf(message), step.allKeys);
        for (const auto& [name, value] : message.members)
            expectFieldValue(value, record, RecordLayout::OpenFalcon, *findField(name));
        if (!step.someKeys.empty())
            EXPECT_EQ(keysOf(some.next()), step.someKeys);
    }
    // Rewriting the same bits (NaN included) changes nothing and sends nothing.
    write(record);
    QTest::qWait(200);
    EXPECT_EQ(all.unread(), 0u);
    EXPECT_EQ(some.unread(), 0u);
}

struct HttpCase {
    const char* name;
    QByteArray request;
    int status;
    const char* bodyHas;
};

TEST_F(StreamFixture, BadQueriesAndUnknownPathsGetClearAnswers) {
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0);
    const QByteArray upgrade =
        " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    const QByteArray plain = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::vector<HttpCase> cases{
        {"unknown path", "GET /nope" + plain, 404, "no such path"},
        {"stream as a page", "GET /api/stream" + plain, 426, "WebSocket"},
        {"writing", "POST /api/flightdata HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 405,
         "read-only"},
        {"unknown field", "GET /api/stream?fields=KIAS,Nope" + upgrade, 400,
         "unknown field \"Nope\""},
        {"rate out of range", "GET /api/stream?hz=0" + upgrade, 400, "from 1 to 1000"},
        {"rate not a number", "GET /api/stream?hz=%ff%fe" + upgrade, 400, "from 1 to 1000"},
        {"unknown option", "GET /api/stream?format=xml" + upgrade, 400, "unknown option"},
        {"WebSocket elsewhere", "GET /api/flightdata" + upgrade, 404, "/api/stream"},
        {"stream", "GET /api/stream?fields=KIAS&hz=5" + upgrade, 101, ""},
        {"fields", "GET /api/fields" + plain, 200, "\"BMS2\":["},
        {"status", "GET /api/status" + plain, 200, "\"refreshIntervalMs\":10"},
        {"page", "GET /" + plain, 200, "uplot/uPlot.iife.min.js"},
        {"plot library", "GET /uplot/uPlot.iife.min.js" + plain, 200, "uPlot"},
    };
    for (const HttpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = httpExchange(port, c.request);
        EXPECT_EQ(answer.status, c.status) << answer.headers.toStdString();
        EXPECT_TRUE(answer.body.contains(c.bodyHas)) << answer.body.toStdString();
    }
    // Still serving.
    EXPECT_EQ(httpGet(port, "/api/flightdata").status, 200);
}

struct PortCase {
    const char* name;
    QString web; // %1: a port in use
    const char* reportHas;
};

TEST(WebPort, ThatCannotBeOpenedIsReportedAndTheServerGoesOn) {
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    const std::vector<PortCase> cases{
        {"in use", QStringLiteral("127.0.0.1:%1").arg(occupant.serverPort()), "in use"},
        {"out of range", QStringLiteral("127.0.0.1:70000"), "from 0 to 65535"},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestArea area(uniqueAreaName(), kOpenFalconSize);
        WebServerProcess server(
            kServer, area.name(),
            {QStringLiteral("--web"), c.web, QStringLiteral("--interval"), QStringLiteral("10")});
        ASSERT_TRUE(server.waitForOutput(QStringLiteral("The web service cannot listen")))
            << server.errors().toStdString();
        EXPECT_TRUE(server.errors().contains(QString::fromLatin1(c.reportHas)))
            << server.errors().toStdString();
        // The rest of the server goes on: it opens the area (the caption turns to the program's
        // name) and keeps running.
        EXPECT_TRUE(server.waitForOutput(QStringLiteral("status: Zavrix")));
        EXPECT_EQ(server.process().state(), QProcess::Running);
    }
}

TEST(WebPort, AMalformedOptionIsAUsageError) {
    TestArea area(uniqueAreaName(), kOpenFalconSize);
    WebServerProcess server(kServer, area.name(), {QStringLiteral("--web"), QStringLiteral("abc")});
    ASSERT_TRUE(server.process().waitForFinished(10000));
    EXPECT_EQ(server.process().exitCode(), 2);
    EXPECT_TRUE(server.errors().contains(QStringLiteral("--web takes [ADDRESS:]PORT")));
}

} // namespace

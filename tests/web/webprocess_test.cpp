// The web service of the real zavrix-server, on loopback, reading a real shared-memory area.

#include "creepcheck.h"
#include "jsoncheck.h"
#include "testarea.h"
#include "webserverprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTest>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zavrix;
using namespace zavrix::test;

namespace {

// Path of the server program, taken from a macro that the build must define as a string literal.
// The tests below start it as a process of their own, so they see it through its ports, its output
// and the shared memory.
const QString kServer = QStringLiteral(ZAVRIX_SERVER_PATH);

// Gives the record as it would lie in the shared memory of `model`: the buffer gets that model's
// record size before encodeRecord fills it. The vector starts out zeroed, so a byte the layout
// does not cover stays 0.
std::vector<std::byte> bytesOf(const FlightRecord& record, MemoryModel model) {
    std::vector<std::byte> bytes(recordSize(model));
    encodeRecord(layoutOf(model), record, bytes);
    return bytes;
}

// RawJson keeps a number as the text that was sent, which is why tests can compare spellings such
// as "100.0" and convert the text themselves when they need the bits.
RawJson parse(const QByteArray& json) {
    return RawJsonReader::parse(json.toStdString());
}

// The record as the server sees it: only the layout's fields survive the area.
FlightRecord throughArea(const FlightRecord& record, MemoryModel model) {
    // Starts from zeros, so a field that the model's layout lacks is expected as zero and not as
    // the awkward value the test put in.
    FlightRecord decoded{};
    decodeRecord(layoutOf(model), bytesOf(record, model), decoded);
    return decoded;
}

// Made for polling: an answer that does not parse, or that has no usable VersionNum, gives nullopt
// instead of ending the test. nullopt never equals a number, so the caller's wait goes on to the
// next try.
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
        ASSERT_TRUE(waitUntil([&] {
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
    // The next message with values, parsed; a failed test when none comes. Messages that only
    // tell the state (the heartbeat, a turn to frozen) are skipped: a slow run may see them
    // anywhere.
    RawJson next(int timeoutMs = 10000) {
        while (true) {
            if (!waitUntil([&] { return m_read < m_messages.size(); }, timeoutMs))
                throw std::runtime_error("no stream message");
            RawJson message = parse(m_messages[m_read++]);
            if (!isStateOnly(message))
                return message;
        }
    }
    // The next message as it came, heartbeats included.
    RawJson nextAny(int timeoutMs = 10000) {
        if (!waitUntil([&] { return m_read < m_messages.size(); }, timeoutMs))
            throw std::runtime_error("no stream message");
        return parse(m_messages[m_read++]);
    }
    static bool isStateOnly(const RawJson& message) {
        const std::vector<std::string> keys = message.keys();
        return std::all_of(keys.begin(), keys.end(), [](const std::string& key) {
            return key == "tick" || key == "merged" || key == "state" || key == "age";
        });
    }
    std::size_t unread() const { return m_messages.size() - m_read; }

private:
    QWebSocket m_socket;
    std::vector<QByteArray> m_messages;
    // Index of the first message not yet handed out. Messages are never removed from the list, so
    // it only grows and stays at or below the list's size.
    std::size_t m_read = 0;
};

// Google Test builds a new fixture for each test, so each has its own area and server process and
// cannot see what another test wrote. The server gets no model option here, and the tests write
// the OF layout to match what it then reads.
struct StreamFixture : testing::Test {
    StreamFixture()
        : area(uniqueAreaName(), kOpenFalconSize)
        , server(kServer, area.name(),
                 {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                  QStringLiteral("--interval"), QStringLiteral("10")}) {}

    void write(const FlightRecord& record) { area.write(bytesOf(record, MemoryModel::OF)); }

    // The area comes before the server on purpose: members are built in this order and destroyed
    // in reverse, so the area exists when the server starts and outlives it.
    TestArea area;
    WebServerProcess server;
};

// The keys after the stream's head; every message leads with its tick.
std::vector<std::string> keysOf(const RawJson& message) {
    std::vector<std::string> keys = message.keys();
    EXPECT_TRUE(!keys.empty() && (keys[0] == "tick" || keys[0] == "api")) << keys[0];
    // Drops the keys that depend on timing, so that a turn of state or a merged tick in a slow run
    // does not disturb the comparison. `model` and `simActive` stay in, and would show up as a
    // difference if they were sent without need.
    std::erase_if(keys, [](const std::string& key) {
        return key == "api" || key == "tick" || key == "merged" || key == "state" || key == "age";
    });
    return keys;
}

// The record is written before the server is known to have opened the area, and the clients
// connect only after that. Their first message is then the full starting record, and each later
// one can be held against a single known change.
TEST_F(StreamFixture, DeltasHoldExactlyTheChangedFields) {
    FlightRecord record = awkwardRecord(5);
    record.KIAS = 300.0f;
    write(record);
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("status: Zavrix")));

    StreamReader all(port);
    StreamReader some(port, QStringLiteral("fields=KIAS,Mach"));
    expectWholeDocument(all.next(), throughArea(record, MemoryModel::OF), MemoryModel::OF, true,
                        {"api", "tick", "state", "age"});
    const RawJson first = some.next();
    // The query asks for KIAS before Mach, yet the answer has Mach first: the order comes from the
    // field table and not from the client.
    EXPECT_EQ(first.keys(), (std::vector<std::string>{"api", "tick", "state", "age", "model",
                                                      "simActive", "Mach", "KIAS"}));
    EXPECT_EQ(first.find("state")->string, U"active");

    // One table of steps: what changes, and the keys each client must then see (in the
    // field table's order).
    struct Step {
        // `what` names the step in a failure report. The changes add up, since all steps work on
        // the same record: the step to +0 relies on the -0 that the step before it left in Yaw.
        const char* what;
        std::function<void(FlightRecord&)> change;
        std::vector<std::string> allKeys;
        std::vector<std::string> someKeys; // empty: no message
    };
    // The float steps tell a comparison of bits from one of values. -0 and +0 are equal as values
    // but must be sent, and two NaNs with different payloads must count as a change. A NaN never
    // equals itself, so comparing values would also report one that had not changed at all.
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
             // The lowest 32-bit value, written as a difference because 2147483648 on its own does
             // not fit an int.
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
        // Waiting for the message before the next write keeps two steps from falling into one
        // tick, where their keys would arrive together.
        const RawJson message = all.next();
        EXPECT_EQ(keysOf(message), step.allKeys);
        for (const std::string& name : keysOf(message))
            expectFieldValue(*message.find(name), record, RecordLayout::OpenFalcon,
                             *findField(name));
        // A step the small client must not see is not waited for. If a message with values did
        // come for it, it would be the next one read and its keys would not match those of a later
        // step.
        if (!step.someKeys.empty()) {
            EXPECT_EQ(keysOf(some.next()), step.someKeys);
        }
    }
    // Rewriting the same bits (NaN included) changes nothing and sends nothing: the next
    // message either client gets is the one of the next change.
    write(record);
    // Picks a value that surely differs from the present one, or no message would come. KIAS has
    // been 301.0 since the first step, so here it becomes 301.5.
    record.KIAS = record.KIAS == 301.5f ? 302.5f : 301.5f;
    write(record);
    EXPECT_EQ(keysOf(all.next()), (std::vector<std::string>{"KIAS"}));
    EXPECT_EQ(keysOf(some.next()), (std::vector<std::string>{"KIAS"}));
}

// The first message, then every step of a creep: 0.1 per area change against a deadband of 1.
// The comparison is with what the client last got, so the value arrives about every ten steps,
// never drifts, and ends exact once it stops (the settle rule). Mach changes with every step and
// has no deadband: it arrives every time, in the same message as KIAS when both are due.
TEST_F(StreamFixture, ADeadbandSendsACreepEveryTenStepsAndSettlesExact) {
    // The area is filled before the client connects, so 100.0 is the value that the first deadband
    // comparison starts from.
    FlightRecord record{};
    record.KIAS = 100.0f;
    write(record);
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("status: Zavrix")));
    StreamReader reader(port, QStringLiteral("fields=KIAS,Mach&deadband=KIAS:1"));
    ASSERT_EQ(reader.next().find("KIAS")->number, "100.0");

    constexpr int kSteps = 45;
    for (int step = 1; step <= kSteps; ++step) {
        // Near 100 a float moves in steps of 2^-17, so adding 0.1f really adds about 0.0999985.
        // Ten additions make 0.999985, still inside the deadband of 1, and the eleventh passes it.
        // With no step missed, values go out at steps 11, 22, 33 and 44.
        record.KIAS += 0.1f;
        record.Mach = static_cast<float>(step);
        write(record);
        QTest::qWait(30); // three of the server's 10 ms ticks: each step is seen
    }
    // Begins with the value of the first message, already read above, so that the first difference
    // has something to be measured from.
    std::vector<float> kiasSent{100.0f};
    std::uint64_t lastTick = 0;
    int machMessages = 0;
    // This has to run soon after the last write: the settle message comes half a second after the
    // creep stops, and it would fail the check that a value has passed the deadband.
    while (reader.unread() > 0) {
        const RawJson message = reader.next();
        const std::uint64_t tick = std::stoull(message.find("tick")->number);
        EXPECT_GT(tick, lastTick) << "ticks rise";
        lastTick = tick;
        machMessages += message.find("Mach") != nullptr ? 1 : 0;
        if (const RawJson* kias = message.find("KIAS")) {
            const float value = std::stof(kias->number);
            EXPECT_GT(value - kiasSent.back(), 1.0f) << "sent before it passed the deadband";
            // A value normally goes out about 1.1 after the last one. The bound of 1.35 leaves
            // room for the server to miss a step or two on a busy machine.
            EXPECT_LT(value - kiasSent.back(), 1.35f) << "held back past the deadband";
            kiasSent.push_back(value);
        }
    }
    // Allows two of the 45 steps to be merged with a neighbour, so at least 43 messages must carry
    // Mach.
    EXPECT_GE(machMessages, kSteps - 2) << "a value without a deadband goes out every step";
    EXPECT_GE(kiasSent.size(), 4u); // 100, ~101.1, ~102.2, ~103.3, ~104.4
    EXPECT_LE(kiasSent.size(), 5u);
    // Resting a fraction of the deadband away from the last value sent: the exact value
    // follows within the settle time (0.5 s).
    ASSERT_NE(kiasSent.back(), record.KIAS);
    // Step 45 comes one step after the last expected send at step 44. KIAS therefore rests near
    // 104.49993 while the client holds about 104.4, a gap of 0.1 that the deadband alone would
    // never send.
    const RawJson settled = reader.next(2000);
    ASSERT_NE(settled.find("KIAS"), nullptr);
    // Compares bits, so the text in the message must carry enough digits to give back the same
    // float.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::stof(settled.find("KIAS")->number)),
              std::bit_cast<std::uint32_t>(record.KIAS));
}

// At the default 250 ms refresh interval a rate of 10 Hz looks at a value between the ticks, and
// such a look cannot see a value stop: the next tick may move it on. A creep of 1.2 kt a tick
// against a deadband of 5 goes out only past the band, and exact once a tick has read it still.
// Regression: the settle rule counted the time alone, and the creep went out at every tick.
TEST(StreamSettle, ARateFasterThanTheTickKeepsTheDeadbandAndSettlesAfterAStillTick) {
    TestArea area(uniqueAreaName(), kOpenFalconSize);
    FlightRecord record{};
    record.KIAS = 300.0f;
    area.write(bytesOf(record, MemoryModel::OF));
    WebServerProcess server(kServer, area.name(),
                            {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0")});
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("status: Zavrix")));
    // Mach numbers the steps; a client without limits tells the tick that read each one.
    StreamReader witness(port, QStringLiteral("fields=Mach"));
    StreamReader banded(port, QStringLiteral("fields=KIAS&deadband=KIAS:5&hz=10"));
    witness.next();
    ASSERT_EQ(banded.next().find("KIAS")->number, "300.0");

    std::vector<float> kias{record.KIAS};
    std::vector<std::uint64_t> readAt{0};
    int movedOnAtOnce = 0; // steps the very next tick moved on from: nothing may settle them
    for (int step = 1; step <= 60 && movedOnAtOnce < 8; ++step) {
        record.KIAS += 1.2f;
        record.Mach = static_cast<float>(step);
        area.write(bytesOf(record, MemoryModel::OF));
        std::uint64_t tick = 0;
        while (tick == 0) {
            const RawJson message = witness.next();
            const RawJson* mach = message.find("Mach");
            if (mach != nullptr && std::stof(mach->number) == record.Mach)
                tick = std::stoull(message.find("tick")->number);
        }
        if (tick == readAt.back() + 1)
            ++movedOnAtOnce;
        kias.push_back(record.KIAS);
        readAt.push_back(tick);
    }
    ASSERT_GE(movedOnAtOnce, 8);

    // Everything the banded client got, up to the exact last value.
    std::vector<float> got;
    while (got.empty() ||
           std::bit_cast<std::uint32_t>(got.back()) != std::bit_cast<std::uint32_t>(kias.back())) {
        const RawJson message = banded.next(5000);
        if (const RawJson* value = message.find("KIAS"))
            got.push_back(std::stof(value->number));
    }
    EXPECT_EQ(test::sentWithinTheBand(kias, readAt, got, 5.0f), std::nullopt);
}

// The state on the stream and in /api/status: active while the area changes, frozen after 2 s
// without a change (the heartbeat goes on meanwhile), active again on a change, and inactive
// once the area's name is gone, while the frames keep their last record (simActive stays true).
TEST_F(StreamFixture, StateGoesFrozenAndInactiveWithAHeartbeatMeanwhile) {
    FlightRecord record{};
    write(record);
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("status: Zavrix")));
    // A change after the server has opened the area makes it active for certain. The 50 ms that
    // follow are about five of the server's 10 ms ticks, enough for it to see the change before
    // the client connects.
    record.KIAS = 1.0f;
    write(record);
    QTest::qWait(50);
    StreamReader reader(port, QStringLiteral("fields=KIAS"));
    EXPECT_EQ(reader.nextAny().find("state")->string, U"active");

    // Then only state messages: heartbeats each second, and the turn to frozen after 2 s.
    std::vector<std::u32string> states;
    // The check for an empty list comes first because back() must not be called on one. With a
    // heartbeat each second, a silence of 3 s means that the stream has stopped, and nextAny()
    // then ends the test with an exception.
    while (states.empty() || states.back() != U"frozen") {
        const RawJson message = reader.nextAny(3000);
        ASSERT_TRUE(StreamReader::isStateOnly(message)) << "no values changed";
        states.push_back(message.find("state")->string);
        if (states.back() == U"frozen") {
            // The age is in milliseconds, so 2000 is the 2 s after which the state turns. It is
            // read as a number only once the state is frozen, as it can also be null.
            EXPECT_GE(std::stoll(message.find("age")->number), 2000);
        }
    }
    EXPECT_GE(states.size(), 2u) << "a heartbeat came before the turn to frozen";
    EXPECT_EQ(parse(httpGet(port, "/api/status").body).find("state")->string, U"frozen");

    record.KIAS = 2.0f;
    write(record);
    // The turn back to active and the new value must come in the same message; a separate state
    // message before it would fail the KIAS check.
    RawJson moving = reader.nextAny();
    EXPECT_EQ(moving.find("state")->string, U"active");
    EXPECT_EQ(moving.find("KIAS")->number, "2.0");

    ::shm_unlink(area.name().c_str()); // the simulator quits
    // Unlinking removes the name but leaves existing mappings valid, so the bytes the server has
    // mapped do not change. The very next message must already say inactive, which means the loss
    // has to be noticed before another heartbeat is due.
    const RawJson gone = reader.nextAny(2000);
    EXPECT_EQ(gone.find("state")->string, U"inactive");
    EXPECT_EQ(gone.find("age")->kind, RawJson::Kind::Null);
    const RawJson status = parse(httpGet(port, "/api/status").body);
    EXPECT_EQ(status.find("state")->string, U"inactive");
    EXPECT_TRUE(status.find("simActive")->boolean) << "the frames keep the last record";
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
    // A complete and valid handshake, so that in the cases with a bad query the query alone can be
    // the reason for the refusal. Like `plain`, it starts with the space that follows the request
    // target.
    const QByteArray upgrade =
        " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    const QByteArray plain = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // The status column also fixes when a query is judged: a bad one gets 400 in place of 101, so
    // the client is told in plain HTTP before any WebSocket exists. "nan" is refused although it
    // can be read as a float, and %ff%fe decodes to bytes that are not UTF-8.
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
        {"deadband on a long", "GET /api/stream?deadband=LightBits:1" + upgrade, 400,
         "\"LightBits\" takes no deadband"},
        {"deadband of an unknown field", "GET /api/stream?deadband=Nope:1" + upgrade, 400,
         "unknown field \"Nope\""},
        {"negative deadband", "GET /api/stream?deadband=KIAS:-1" + upgrade, 400,
         "0 or more, not \"-1\""},
        {"deadband not a number", "GET /api/stream?deadband=KIAS:nan" + upgrade, 400, "0 or more"},
        {"deadband without a value", "GET /api/stream?deadband=KIAS" + upgrade, 400,
         "needs a value"},
        {"deadband of a field left out", "GET /api/stream?fields=Mach&deadband=KIAS:1" + upgrade,
         400, "which \"fields\" leaves out"},
        {"deadband twice", "GET /api/stream?deadband=KIAS:1&deadband=KIAS:2" + upgrade, 400,
         "given twice"},
        {"deadbands", "GET /api/stream?deadband=KIAS:0.5,Pitch:0.0005,Bearing:1" + upgrade, 101,
         ""},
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

// A port out of range is refused at start, as every other port option's is.
TEST(WebPort, AMalformedOptionIsAUsageError) {
    const std::vector<PortCase> cases{
        {"no number", QStringLiteral("abc"), "--web takes [ADDRESS:]PORT"},
        {"out of range", QStringLiteral("127.0.0.1:70000"),
         "--web the port must be from 0 to 65535, not 70000"},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestArea area(uniqueAreaName(), kOpenFalconSize);
        WebServerProcess server(kServer, area.name(), {QStringLiteral("--web"), c.web});
        ASSERT_TRUE(server.process().waitForFinished(10000));
        EXPECT_EQ(server.process().exitCode(), 2);
        EXPECT_TRUE(server.errors().contains(QString::fromLatin1(c.reportHas)))
            << server.errors().toStdString();
    }
}

// `name` becomes part of the test's name, so it may hold only letters, digits and underscores.
// `warning` is the start of the expected text, not necessarily all of it.
struct AreaFitCase {
    const char* name;
    MemoryModel model;
    std::size_t areaSize;
    const char* warning; // nullptr: the warning is null
};

class StatusWarning : public testing::TestWithParam<AreaFitCase> {};

// Regression: a server set to OF reading a BMS2 simulator's area answered
// {"simActive":true,...} and a page of zeros, with nothing to say why.
TEST_P(StatusWarning, NamesTheAreaTooShortForTheModel) {
    const AreaFitCase& c = GetParam();
    TestArea area(uniqueAreaName(), c.areaSize);
    WebServerProcess server(kServer, area.name(),
                            {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                             QStringLiteral("--interval"), QStringLiteral("10"),
                             QStringLiteral("--model"), QString::fromLatin1(modelCode(c.model))});
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0) << server.errors().toStdString();
    RawJson status;
    ASSERT_TRUE(waitUntil([&] {
        status = parse(httpGet(port, "/api/status").body);
        const RawJson* active = status.find("simActive");
        return active && active->boolean;
    }));
    const std::vector<std::string> keys{"api",
                                        "state",
                                        "age",
                                        "tick",
                                        "simActive",
                                        "model",
                                        "refreshIntervalMs",
                                        "tcpClients",
                                        "webClients",
                                        "panels",
                                        "mirroredFrom",
                                        "discovery",
                                        "warning"};
    EXPECT_EQ(status.keys(), keys);
    const RawJson* warning = status.find("warning");
    ASSERT_NE(warning, nullptr);
    if (!c.warning) {
        EXPECT_EQ(warning->kind, RawJson::Kind::Null);
        return;
    }
    ASSERT_EQ(warning->kind, RawJson::Kind::String);
    const std::string text(warning->string.begin(), warning->string.end());
    EXPECT_EQ(text.rfind(c.warning, 0), 0u) << text;
}

// An area of 1320 bytes is too short for the 1948 of OF but exactly fits BMS2, so the same area
// warns in the first case and not in the second. At 100 bytes no model fits, and the text then
// suggests none. An area larger than needed draws no warning.
INSTANTIATE_TEST_SUITE_P(
    Web, StatusWarning,
    testing::Values(AreaFitCase{"Bms2AreaReadAsOf", MemoryModel::OF, kBms2Size,
                                "the shared memory holds 1320 bytes but the OF record needs 1948; "
                                "is the simulator BMS 2.x?"},
                    AreaFitCase{"Bms2AreaReadAsBms2", MemoryModel::BMS2, kBms2Size, nullptr},
                    AreaFitCase{"TinyAreaReadAsBms2", MemoryModel::BMS2, 100,
                                "the shared memory holds 100 bytes but the BMS2 record needs "
                                "1320; no memory model's record fits in it"},
                    AreaFitCase{"OfAreaReadAsAf", MemoryModel::AF, kOpenFalconSize, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- hostile input -------------------------------------------------------------------------

// A bare client socket, blocking with timeouts: it sends exactly what a test writes, however
// wrong, and reads what comes back until the server closes.
class RawClient {
public:
    explicit RawClient(quint16 port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On loopback the kernel completes the connection and queues it, so success here does not
        // mean that the server has accepted it yet. If no socket could be made, the call fails on
        // the descriptor -1 and connected() is false.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
    // the number had gone to another socket. Tests that need many clients hold them by unique_ptr.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }
    // Sends what the socket takes without waiting; the number of bytes sent.
    qint64 sendSome(const QByteArray& bytes) {
        const ssize_t sent = ::send(m_fd, bytes.constData(), static_cast<size_t>(bytes.size()),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent < 0 ? 0 : sent;
    }
    bool send(const QByteArray& bytes) { return sendSome(bytes) == bytes.size(); }
    // Sends all of it, waiting while the socket is full (a server that reads no further
    // until its answers are taken); false when it is not all out within timeoutMs. Another
    // thread may receive meanwhile.
    bool sendAll(const QByteArray& bytes, int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        qsizetype sent = 0;
        while (sent < bytes.size() && timer.elapsed() < timeoutMs) {
            pollfd poller{m_fd, POLLOUT, 0};
            if (::poll(&poller, 1, 50) <= 0)
                continue;
            const ssize_t n = ::send(m_fd, bytes.constData() + sent,
                                     static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
            if (n < 0)
                return false;
            sent += n;
        }
        return sent == bytes.size();
    }
    // Reads until `until` says enough, the server closes, or the time is up.
    QByteArray receive(const std::function<bool(const QByteArray&)>& until, int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        while (!until(m_received) && !m_closed && timer.elapsed() < timeoutMs) {
            pollfd poller{m_fd, POLLIN, 0};
            if (::poll(&poller, 1, 50) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                m_closed = true;
            else
                m_received.append(buffer, n);
        }
        return m_received;
    }
    QByteArray receiveAll(int timeoutMs) {
        return receive([](const QByteArray&) { return false; }, timeoutMs);
    }
    bool closedByServer() const { return m_closed; }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    QByteArray m_received;
};

// "HTTP/1.1 " is nine characters long, so the three from position 9 are the status: "HTTP/1.1 404
// Not Found" gives 404. An empty answer, or one that is not HTTP, gives 0.
int statusOf(const QByteArray& answer) {
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

// The process's resident size now (VmRSS) or at its peak so far (VmHWM), in KiB.
qint64 residentKiB(qint64 pid, const QByteArray& field = "VmRSS:") {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

// The whole answers at the start of a connection's bytes: each one's status and body (or an
// empty body, for counting them).
std::vector<std::pair<int, QByteArray>> wholeAnswers(const QByteArray& bytes,
                                                     bool withBodies = true) {
    static const QRegularExpression length(QStringLiteral("(?i)\r\ncontent-length: *(\\d+)"));
    std::vector<std::pair<int, QByteArray>> answers;
    qsizetype at = 0;
    while (true) {
        const qsizetype end = bytes.indexOf("\r\n\r\n", at);
        if (end < 0)
            break;
        const QString head = QString::fromLatin1(bytes.mid(at, end - at));
        const auto match = length.match(head);
        const qsizetype bodyBytes = match.hasMatch() ? match.captured(1).toLongLong() : 0;
        if (bytes.size() < end + 4 + bodyBytes)
            break;
        answers.emplace_back(statusOf(bytes.mid(at, 12)),
                             withBodies ? bytes.mid(end + 4, bodyBytes) : QByteArray());
        at = end + 4 + bodyBytes;
    }
    return answers;
}

const QByteArray kUpgrade = "GET /api/stream?fields=KIAS HTTP/1.1\r\nHost: x\r\n"
                            "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// The constructor waits for the port but cannot use ASSERT, which needs to return from a void
// function. That is why the tests of this fixture begin by asserting that the port is not 0.
struct WebServerFixture : testing::Test {
    WebServerFixture()
        : area(uniqueAreaName(), kOpenFalconSize)
        , server(kServer, area.name(),
                 {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                  QStringLiteral("--interval"), QStringLiteral("20")}) {
        port = server.waitForWebPort();
    }
    // Asks over a plain HTTP request, which is not itself counted as a web client, so 0 can be
    // reached. An absent or unreadable count gives -1, which matches no expected number.
    int webClients() {
        const RawJson status = parse(httpGet(port, "/api/status").body);
        const RawJson* clients = status.find("webClients");
        return clients ? parseLong(clients->number).value_or(-1) : -1;
    }
    TestArea area;
    WebServerProcess server;
    quint16 port = 0;
};

struct RefusalCase {
    const char* name;
    QByteArray request;
    int status;
};

// Regression: QHttpServer answered heads like these with 200 and data; two lengths is the
// shape of request smuggling.
TEST_F(WebServerFixture, MalformedRequestsAreRefusedAndTheOthersStillServed) {
    ASSERT_NE(port, 0);
    // Ends after a complete header line but without the blank line that closes a head, so each
    // case can add its own lines and then the end.
    const QByteArray get = "GET /api/status HTTP/1.1\r\nHost: x\r\n";
    QByteArray manyFields = get;
    for (int i = 0; i < 101; ++i)
        manyFields += "X-" + QByteArray::number(i) + ": 1\r\n";
    // The 431 case is 17 KiB in a single field, past the limit of 16 KiB. The 20000-byte body is
    // announced but never sent, so its 413 has to come from the head alone. The last case is no
    // refusal: HTTP/1.0 does not require Host.
    const std::vector<RefusalCase> cases{
        {"header line without a colon", get + "NoColonHere\r\n\r\n", 400},
        {"space before the colon", get + "Accept : */*\r\n\r\n", 400},
        {"folded header line", get + "Accept: a\r\n  b\r\n\r\n", 400},
        {"negative Content-Length", get + "Content-Length: -1\r\n\r\n", 400},
        {"two different Content-Lengths", get + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         400},
        {"Content-Length list that disagrees", get + "Content-Length: 1, 2\r\n\r\nab", 400},
        {"Content-Length and chunked",
         get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"HTTP/9.9", "GET /api/status HTTP/9.9\r\nHost: x\r\n\r\n", 400},
        {"no version", "GET /api/status\r\nHost: x\r\n\r\n", 400},
        {"target not a path", "GET api/status HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"101 header fields", manyFields + "\r\n", 400},
        {"head over 16 KiB", get + "X: " + QByteArray(17 * 1024, 'a') + "\r\n\r\n", 431},
        {"chunked body",
         "POST /api/status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
         "\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         413},
        {"body over 16 KiB",
         "POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 20000"
         "\r\n\r\n",
         413},
        {"small body to a read-only path",
         "POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 405},
        {"HTTP/1.0 without Host", "GET /api/status HTTP/1.0\r\n\r\n", 200},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        // The result is not checked, since the server may refuse and close before it has taken the
        // whole request. The answer alone decides.
        client.send(c.request);
        const QByteArray answer = client.receive(
            [](const QByteArray& bytes) { return bytes.contains("\r\n\r\n"); }, 10000);
        EXPECT_EQ(statusOf(answer), c.status) << answer.left(200).toStdString();
    }
    EXPECT_EQ(httpGet(port, "/api/status").status, 200);
}

// Two pipelined requests on one kept-alive connection are both answered, in order.
TEST_F(WebServerFixture, PipelinedRequestsAreAnsweredInOrder) {
    ASSERT_NE(port, 0);
    RawClient client(port);
    // The first request does not ask for a close, so the connection must be kept for the second.
    // The second does, which lets receiveAll() end early instead of using up its time.
    client.send("GET /api/fields HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const QByteArray answer = client.receiveAll(10000);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK")) << answer.left(100).toStdString();
    EXPECT_TRUE(answer.contains("HTTP/1.1 404 Not Found"));
    EXPECT_TRUE(client.closedByServer());
}

struct OriginCase {
    const char* name;
    QByteArray request;
    int status;
    bool anyOrigin; // "Access-Control-Allow-Origin: *" in the answer
};

// A page served elsewhere (zavrix.js's connect({server})) reads the API with fetch(), which the
// browser allows only on this header: every GET and HEAD answer under /api/ has it; a writing
// request, the pages and the files beside them do not. HEAD is GET without the body.
// Regression: the API had no such header (the stream alone reached those pages), and HEAD was
// refused 405.
TEST_F(WebServerFixture, TheReadOnlyApiAloneIsReadableFromPagesOfOtherOrigins) {
    ASSERT_NE(port, 0);
    const QByteArray close = " HTTP/1.1\r\nHost: x\r\nOrigin: http://elsewhere.example\r\n"
                             "Connection: close\r\n\r\n";
    const QByteArray body = " HTTP/1.1\r\nHost: x\r\nOrigin: http://elsewhere.example\r\n"
                            "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    const std::vector<OriginCase> cases{
        {"record", "GET /api/flightdata" + close, 200, true},
        {"status", "GET /api/status" + close, 200, true},
        {"fields", "GET /api/fields" + close, 200, true},
        {"history", "GET /api/history?fields=KIAS&seconds=10" + close, 200, true},
        {"history refused", "GET /api/history?fields=Nope" + close, 400, true},
        {"record, HEAD", "HEAD /api/flightdata" + close, 200, true},
        {"status, HEAD", "HEAD /api/status" + close, 200, true},
        {"POST", "POST /api/flightdata" + body, 405, false},
        {"PUT", "PUT /api/status" + body, 405, false},
        {"DELETE", "DELETE /api/history" + close, 405, false},
        {"page", "GET /" + close, 200, false},
        {"page, HEAD", "HEAD /" + close, 200, false},
        {"script", "GET /zavrix.js" + close, 200, false},
        {"icon", "GET /favicon.ico" + close, 200, false},
        {"lamps", "GET /lamps.json" + close, 200, false},
    };
    for (const OriginCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        // Connection: close: all of the answer has come when the server closes.
        const QByteArray answer = client.receiveAll(10000);
        const qsizetype end = answer.indexOf("\r\n\r\n");
        ASSERT_GT(end, 0) << answer.left(200).toStdString();
        const QByteArray head = answer.left(end + 2);
        EXPECT_EQ(statusOf(answer), c.status) << head.toStdString();
        EXPECT_EQ(head.contains("\r\nAccess-Control-Allow-Origin: *\r\n"), c.anyOrigin)
            << head.toStdString();
        // HEAD: the length GET's body would have, and no body.
        const bool headOnly = c.request.startsWith("HEAD ");
        static const QRegularExpression lengthField(
            QStringLiteral("\r\nContent-Length: (\\d+)\r\n"));
        const auto length = lengthField.match(QString::fromLatin1(head));
        ASSERT_TRUE(length.hasMatch()) << head.toStdString();
        EXPECT_EQ(answer.size() - (end + 4), headOnly ? 0 : length.captured(1).toLongLong());
        if (headOnly) {
            EXPECT_GT(length.captured(1).toLongLong(), 0);
        }
    }
    // The icon browsers ask for by name is an icon.
    const HttpAnswer icon = httpGet(port, "/favicon.ico");
    EXPECT_TRUE(icon.headers.contains("Content-Type: image/x-icon")) << icon.headers.toStdString();
    EXPECT_TRUE(icon.body.startsWith(QByteArray("\0\0\1\0", 4)));
}

// Without a web root, /lamps.json is the example a lamp builder starts from: every bit of
// LightBits, named as the simulator family's published header names it, in a file the page's
// own parser takes.
TEST_F(WebServerFixture, TheExampleLampsNameEveryLightBitsBitAsTheHeaderDoes) {
    const char* const header[32] = {
        "MasterCaution", "TF",      "OXY_BROW",    "EQUIP_HOT", "ONGROUND", "ENG_FIRE",
        "CONFIG",        "HYD",     "Flcs_ABCD",   "FLCS",      "CAN",      "T_L_CFG",
        "AOAAbove",      "AOAOn",   "AOABelow",    "RefuelRDY", "RefuelAR", "RefuelDSC",
        "FltControlSys", "LEFlaps", "EngineFault", "Overheat",  "FuelLow",  "Avionics",
        "RadarAlt",      "IFF",     "ECM",         "Hook",      "NWSFail",  "CabinPress",
        "AutoPilotOn",   "TFR_STBY"};
    const HttpAnswer answer = httpGet(port, "/lamps.json");
    ASSERT_EQ(answer.status, 200);
    QJsonParseError error{};
    const QJsonObject document = QJsonDocument::fromJson(answer.body, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << answer.body.toStdString();
    EXPECT_EQ(document.value(QStringLiteral("zavrixLamps")).toInt(), 1);
    EXPECT_TRUE(
        document.value(QStringLiteral("about")).toString().contains(QStringLiteral("header")));
    const QJsonArray lamps = document.value(QStringLiteral("lamps")).toArray();
    ASSERT_EQ(lamps.size(), 32);
    for (int bit = 0; bit < 32; ++bit) {
        const QJsonObject lamp = lamps.at(bit).toObject();
        EXPECT_EQ(lamp.value(QStringLiteral("field")).toString(), QStringLiteral("LightBits"));
        EXPECT_EQ(lamp.value(QStringLiteral("bit")).toInt(-1), bit);
        EXPECT_EQ(lamp.value(QStringLiteral("name")).toString().toStdString(), header[bit]);
    }
}

// A frame from a client, masked with key 0x01020304 unless `masked` is false.
QByteArray clientFrame(quint8 first, const QByteArray& payload, bool masked = true,
                       std::optional<quint64> claimedLength = std::nullopt) {
    // The first byte holds the final-fragment bit 0x80 and the opcode: 0x81 is a whole text
    // message, 0x01 a text that goes on in a later frame, 0x80 its last part. The caller passes
    // the byte as it is, reserved bits and unknown opcodes included.
    QByteArray frame(1, static_cast<char>(first));
    // The length in the header can differ from the payload, so a test can announce a huge frame
    // without sending it.
    const quint64 length = claimedLength.value_or(static_cast<quint64>(payload.size()));
    const char maskBit = masked ? char(0x80) : char(0);
    // Lengths up to 125 fit in the second byte. 126 there says that two length bytes follow, 127
    // that eight do, both in big-endian order. A payload of 3000 gives 126, 0x0b, 0xb8; a claimed
    // 1,000,000 takes the eight-byte form.
    if (length < 126) {
        frame += static_cast<char>(maskBit | static_cast<char>(length));
    } else if (length < 65536) {
        frame += static_cast<char>(maskBit | 126);
        char bytes[2];
        qToBigEndian<quint16>(static_cast<quint16>(length), bytes);
        frame.append(bytes, 2);
    } else {
        frame += static_cast<char>(maskBit | 127);
        char bytes[8];
        qToBigEndian<quint64>(length, bytes);
        frame.append(bytes, 8);
    }
    const char key[4] = {1, 2, 3, 4};
    if (masked)
        frame.append(key, 4);
    // Each byte is combined with the key byte at its position modulo 4, so "hello" travels as
    // "igohn". An unmasked frame leaves out both the key and this step.
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return frame;
}

// The frames of the server's side after the handshake: (opcode, payload) each.
std::vector<std::pair<int, QByteArray>> serverFrames(const QByteArray& bytes) {
    // Parses from the start each time and keeps no state, so it can be called again on a growing
    // buffer. A frame not yet complete is left out until its last byte is there.
    std::vector<std::pair<int, QByteArray>> frames;
    qsizetype at = bytes.indexOf("\r\n\r\n");
    if (at < 0)
        return frames;
    at += 4;
    while (at + 2 <= bytes.size()) {
        const int opcode = static_cast<quint8>(bytes[at]) & 0x0f;
        // The top bit would mark a masked frame. Frames from a server carry no mask, so the
        // payload follows the length directly.
        quint64 length = static_cast<quint8>(bytes[at + 1]) & 0x7f;
        qsizetype header = 2;
        // If the longer length has not fully arrived, `length` keeps the value 126 or 127 and the
        // header counts as 2 bytes. That is more than the buffer then holds, so the check below
        // stops the loop and no wrong frame comes out.
        if (length == 126 && at + 4 <= bytes.size()) {
            length = qFromBigEndian<quint16>(bytes.constData() + at + 2);
            header = 4;
        } else if (length == 127 && at + 10 <= bytes.size()) {
            length = qFromBigEndian<quint64>(bytes.constData() + at + 2);
            header = 10;
        }
        if (at + header + static_cast<qsizetype>(length) > bytes.size())
            break;
        frames.emplace_back(opcode, bytes.mid(at + header, static_cast<qsizetype>(length)));
        at += header + static_cast<qsizetype>(length);
    }
    return frames;
}

struct FrameCase {
    const char* name;
    QByteArray frames;
    int closeCode; // 0: the connection stays open
};

// Regression: an unmasked frame from a client was taken as if masked and the connection
// stayed open (RFC 6455 5.1 requires failing it). The rest of the table was refused properly
// before and must stay so.
TEST_F(WebServerFixture, ForbiddenClientFramesFailTheStreamWithTheirCloseCode) {
    ASSERT_NE(port, 0);
    QByteArray pings;
    for (int i = 0; i < 10000; ++i)
        pings += clientFrame(0x89, "p");
    const std::vector<FrameCase> cases{
        {"unmasked text", clientFrame(0x81, "hi", false), 1002},
        {"unmasked close", clientFrame(0x88, QByteArray("\x03\xe8", 2), false), 1002},
        {"reserved data opcode", clientFrame(0x83, "x"), 1002},
        {"reserved control opcode", clientFrame(0x8b, "x"), 1002},
        {"reserved bit", clientFrame(0xc1, "x"), 1002},
        {"length 2^63", clientFrame(0x82, {}, true, quint64{1} << 63), 1002},
        {"oversized message", clientFrame(0x82, {}, true, 1'000'000), 1009},
        {"oversized in fragments",
         clientFrame(0x01, QByteArray(3000, 'a')) + clientFrame(0x80, QByteArray(3000, 'a')), 1009},
        {"text not UTF-8", clientFrame(0x81, "\xc3\x28"), 1007},
        {"fragmented ping", clientFrame(0x09, "x"), 1002},
        {"continuation without a message", clientFrame(0x80, "x"), 1002},
        {"close code 1005", clientFrame(0x88, QByteArray("\x03\xed", 2)), 1002},
        {"close", clientFrame(0x88, QByteArray("\x03\xe8", 2)), 1000},
        {"10000 pings then close", pings + clientFrame(0x88, QByteArray("\x0f\xa0", 2)), 4000},
        {"small text", clientFrame(0x81, "hello"), 0},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.send(kUpgrade));
        // The first stream message: the upgrade is done and the stream client exists.
        client.receive(
            [](const QByteArray& bytes) {
                return !serverFrames(bytes).empty() && serverFrames(bytes)[0].first == 0x1;
            },
            10000);
        qint64 sent = 0;
        QElapsedTimer timer;
        timer.start();
        while (sent < c.frames.size() && timer.elapsed() < 10000)
            sent += client.sendSome(c.frames.mid(sent));
        const QByteArray received = client.receive(
            [](const QByteArray& bytes) {
                const auto frames = serverFrames(bytes);
                return !frames.empty() && frames.back().first == 0x8;
            },
            c.closeCode == 0 ? 500 : 10000);
        const auto frames = serverFrames(received);
        ASSERT_FALSE(frames.empty());
        if (c.closeCode == 0) {
            EXPECT_NE(frames.back().first, 0x8);
            EXPECT_FALSE(client.closedByServer());
            continue;
        }
        ASSERT_EQ(frames.back().first, 0x8);
        ASSERT_GE(frames.back().second.size(), 2);
        EXPECT_EQ(qFromBigEndian<quint16>(frames.back().second.constData()), c.closeCode);
        client.receiveAll(5000);
        EXPECT_TRUE(client.closedByServer());
    }
    // Every one of them is forgotten.
    EXPECT_TRUE(waitUntil([&] { return webClients() == 0; }, 10000)) << webClients();
}

// Regression: a 100 MB POST made the server 266-278 MiB larger before it answered, and 32
// clients each sending 1 MiB of header and stopping added 74 MiB and were never ended.
TEST_F(WebServerFixture, LargeBodiesAndStuckHeadsStayWithinAMemoryBound) {
    ASSERT_NE(port, 0);
    const qint64 pid = server.process().processId();
    // One request is served before the first measurement, so memory the server takes for its first
    // answer is not counted against the inputs.
    EXPECT_EQ(httpGet(port, "/api/status").status, 200);
    const qint64 before = residentKiB(pid);

    // The body is refused at once: the client cannot even get it all out.
    RawClient poster(port);
    poster.send("POST /api/flightdata HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n");
    const QByteArray chunk(64 * 1024, 'x');
    qint64 posted = 0;
    QElapsedTimer timer;
    timer.start();
    // Ends when all 100 MiB are out, when the server has closed, or after 10 s. The first of these
    // is a failure: the check on `posted` further down requires that less went out.
    while (posted < 100 * 1024 * 1024 && !poster.closedByServer() && timer.elapsed() < 10000) {
        const qint64 sent = poster.sendSome(chunk);
        posted += sent;
        if (sent == 0)
            poster.receive([](const QByteArray& bytes) { return !bytes.isEmpty(); }, 20);
    }
    const QByteArray postAnswer = poster.receiveAll(3000);
    // Either outcome is a refusal. When a server closes with unread data still in its socket, the
    // connection may be reset and the 413 lost on the way.
    EXPECT_TRUE(statusOf(postAnswer) == 413 || poster.closedByServer());

    // Heads of 1 MiB each, sent as far as the sockets take them; and heads that stop short.
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (int i = 0; i < 32; ++i) {
        // The clients stay in the vector so that all the connections are open at the same moment
        // and whatever the server keeps for them adds up.
        stuck.push_back(std::make_unique<RawClient>(port));
        stuck.back()->send("GET / HTTP/1.1\r\nX: ");
        stuck.back()->sendSome(QByteArray(1024 * 1024, 'a'));
    }
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->send("GET /api/status HTTP/1.1\r\nHost: x\r\n");
    }
    QTest::qWait(500);
    // Measured after half a second for the server to read what it will, and before any answer is
    // collected, while the connections are still held by the test.
    const qint64 during = residentKiB(pid);
    for (auto& client : stuck) {
        const QByteArray answer = client->receiveAll(5000);
        EXPECT_TRUE(statusOf(answer) == 431 || client->closedByServer());
    }
    // A head not complete in 10 s gets 408 and the connection ends.
    for (auto& client : slow) {
        // The clients are read one after another, but their 10 s run at the same time. The first
        // wait takes most of that, and the others find their answer already there or close to it.
        const QByteArray answer = client->receiveAll(15000);
        EXPECT_EQ(statusOf(answer), 408);
        EXPECT_TRUE(client->closedByServer());
    }
    std::printf("resident: before %lld KiB, with the inputs %lld KiB; %lld MiB posted before "
                "the refusal\n",
                before, during, posted / (1024 * 1024));
    // 16 MiB lies well below the 32 MiB that the 32 long heads alone would take if the server
    // stored them whole.
    EXPECT_LT(during - before, 16 * 1024) << "KiB";
    EXPECT_LT(posted, 100 * 1024 * 1024);
    EXPECT_EQ(httpGet(port, "/api/status").status, 200);
}

// Regression: of 2000 subscribers some never got their first message, and /api/status kept
// counting those that left before their upgrade was served.
TEST_F(WebServerFixture, ACrowdOfSubscribersIsAllServedAndAllForgotten) {
    ASSERT_NE(port, 0);
    constexpr int kCrowd = 300;
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(crowd.back()->send(kUpgrade));
    }
    // Every third leaves at once, before the server could answer its upgrade.
    for (int i = 0; i < kCrowd; i += 3)
        crowd[static_cast<std::size_t>(i)].reset();
    int served = 0;
    for (auto& client : crowd) {
        if (!client)
            continue;
        const QByteArray received = client->receive(
            [](const QByteArray& bytes) {
                const auto frames = serverFrames(bytes);
                return !frames.empty() && frames[0].first == 0x1;
            },
            10000);
        served += received.startsWith("HTTP/1.1 101") ? 1 : 0;
    }
    EXPECT_EQ(served, kCrowd - (kCrowd + 2) / 3);
    EXPECT_TRUE(waitUntil([&] { return webClients() == served; }, 10000)) << webClients();
    crowd.clear();
    EXPECT_TRUE(waitUntil([&] { return webClients() == 0; }, 10000)) << webClients();
}

// The port holds 512 connections; one more is told so at once, and a place that frees up is
// taken again.
TEST_F(WebServerFixture, ConnectionsOverTheCapAreAnswered503) {
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<RawClient>> open;
    for (int i = 0; i < 512; ++i)
        open.push_back(std::make_unique<RawClient>(port));
    // The server has taken them all when a request on the last one is answered.
    open.back()->send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(statusOf(open.back()->receive(
                  [](const QByteArray& bytes) { return bytes.contains("\r\n\r\n"); }, 10000)),
              200);
    RawClient extra(port);
    EXPECT_EQ(statusOf(extra.receiveAll(5000)), 503);
    open.front().reset();
    EXPECT_TRUE(waitUntil([&] {
        RawClient again(port);
        again.send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return statusOf(again.receiveAll(2000)) == 200;
    }));
}

// A request for the history of every number field over the whole span.
QByteArray everyFieldHistoryRequest() {
    QByteArray names;
    for (const RecordField& field : kRecordFields) {
        if (field.type != FieldType::Single && field.type != FieldType::Long)
            continue;
        if (!names.isEmpty())
            names += ',';
        names += QByteArray(field.name.data(), static_cast<qsizetype>(field.name.size()));
    }
    return "GET /api/history?fields=" + names + "&seconds=600 HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Regression: one connection that sent 200 requests for the history of every field and read
// nothing made the server 129-165 MiB larger, and its event loop stopped for up to 1.34 s at a
// time: every pipelined request was answered into memory at once. Here 300 samples of values
// with long texts (about 200 KiB an answer) and 400 requests: 80 MiB before; now the next
// request waits until the answer before it has left. Bound: 32 MiB.
TEST_F(WebServerFixture, PipelinedHistoryRequestsNotReadStayWithinAMemoryBound) {
    ASSERT_NE(port, 0);
    constexpr std::size_t kSamples = 300;
    constexpr int kRequests = 400;
    constexpr qint64 kBoundKiB = 32 * 1024;
    const auto samples = [&] {
        const RawJson history = parse(httpGet(port, "/api/history?fields=KIAS&seconds=600").body);
        const RawJson* times = history.find("t");
        return times ? times->items.size() : 0;
    };
    // Every value changes on every write, so each tick that reads one takes a sample.
    std::uint32_t seed = 1;
    ASSERT_TRUE(waitUntil(
        [&] {
            area.write(bytesOf(awkwardRecord(++seed * 7919), MemoryModel::OF));
            return samples() >= kSamples;
        },
        60000))
        << samples();

    const qint64 pid = server.process().processId();
    const qint64 before = residentKiB(pid);
    RawClient hog(port);
    ASSERT_TRUE(hog.connected());
    // Sent from a thread of its own: the server takes the requests only as fast as the
    // answers are read, and nothing reads them until the measure is taken.
    bool allSent = false;
    std::thread sender(
        [&] { allSent = hog.sendAll(everyFieldHistoryRequest().repeated(kRequests), 60000); });
    // Another client is served meanwhile.
    const HttpAnswer status = httpGet(port, "/api/status");
    const qint64 during = residentKiB(pid);
    const QByteArray received = hog.receive(
        [&](const QByteArray& bytes) {
            return wholeAnswers(bytes, false).size() >= static_cast<std::size_t>(kRequests);
        },
        60000);
    sender.join();
    const qint64 peak = residentKiB(pid, "VmHWM:");
    const auto answers = wholeAnswers(received);
    std::printf("resident: before %lld KiB, while not read %lld KiB, peak %lld KiB; %zu answers "
                "of %lld bytes\n",
                before, during, peak, answers.size(),
                answers.empty() ? 0LL : static_cast<long long>(answers.front().second.size()));
    EXPECT_EQ(status.status, 200);
    EXPECT_TRUE(allSent);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRequests));
    for (const auto& [code, body] : answers) {
        EXPECT_EQ(code, 200);
        EXPECT_TRUE(body.startsWith("{\"api\":1,") && body.contains(",\"KIAS\":["));
    }
    EXPECT_LT(during - before, kBoundKiB) << "KiB";
    EXPECT_LT(peak - before, kBoundKiB) << "KiB";
}

// Regression: 8 pipelined GETs of a 16 MiB file from the web root, not read, made the server
// 128 MiB larger, and 20 clients not reading it 320 MiB: each answer was the whole file in
// memory. Now a file goes out in 64 KiB pieces as its client takes them, at most 256 KiB
// waiting in a socket: bound 32 MiB for all of them.
TEST(WebRootFiles, LargeFilesNotReadStayWithinAMemoryBound) {
    constexpr int kPipelined = 8;
    constexpr int kClients = 20;
    constexpr qint64 kBoundKiB = 32 * 1024;
    const QTemporaryDir root;
    QByteArray content(16 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    QFile file(root.path() + QStringLiteral("/big.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
    file.close();
    TestArea area(uniqueAreaName(), kOpenFalconSize);
    WebServerProcess server(kServer, area.name(),
                            {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                             QStringLiteral("--web-root"), root.path()});
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0) << server.errors().toStdString();
    const qint64 pid = server.process().processId();
    EXPECT_EQ(httpGet(port, "/api/status").status, 200);
    const qint64 before = residentKiB(pid);

    const QByteArray get = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    RawClient pipelined(port);
    ASSERT_TRUE(pipelined.send(get.repeated(kPipelined) +
                               "GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < kClients; ++i) {
        crowd.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(crowd.back()->send(get));
    }
    // Each has the head of its answer (and its first bytes): the server is on every one.
    const auto head = [](const QByteArray& bytes) { return bytes.contains("\r\n\r\n"); };
    EXPECT_EQ(statusOf(pipelined.receive(head, 15000)), 200);
    for (auto& client : crowd)
        EXPECT_EQ(statusOf(client->receive(head, 15000)), 200);
    EXPECT_EQ(httpGet(port, "/api/status").status, 200);
    const qint64 during = residentKiB(pid);

    // Read at last, the pipelined answers are whole and in order.
    const auto answers = wholeAnswers(pipelined.receiveAll(60000));
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kPipelined + 1));
    for (int i = 0; i < kPipelined; ++i) {
        EXPECT_EQ(answers[static_cast<std::size_t>(i)].first, 200);
        EXPECT_TRUE(answers[static_cast<std::size_t>(i)].second == content) << "answer " << i;
    }
    EXPECT_EQ(answers.back().first, 200);
    EXPECT_TRUE(answers.back().second.contains("\"api\""));
    EXPECT_TRUE(pipelined.closedByServer());
    const qint64 peak = residentKiB(pid, "VmHWM:");
    std::printf("resident: before %lld KiB, while not read %lld KiB, peak %lld KiB\n", before,
                during, peak);
    EXPECT_LT(during - before, kBoundKiB) << "KiB";
    EXPECT_LT(peak - before, kBoundKiB) << "KiB";
}

} // namespace

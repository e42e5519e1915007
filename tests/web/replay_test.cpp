// The real server's replays from the web (--web-replay) with the real zavrix-feed on real
// shared-memory areas: a started replay writes the recording's own records into its area, a
// stop removes it, a server that dies takes its feed with it; what may not start a replay (no
// token, names outside the listing, a live simulator's area, bad bodies) is refused, while an
// area another feed writes is taken; the feed's own end or failure is the state's.

#include "flightdata/posixsharedmemory.h"
#include "flightdata/recordfields.h"
#include "formats/recording.h"
#include "rawjson.h"
#include "testarea.h"
#include "webserverprocess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace zavrix;
using namespace zavrix::test;

namespace {

const QString kFeed = QStringLiteral(ZAVRIX_FEED_PATH);
const QByteArray kToken = "replay-token-0123456789";
const QString kFlight = QStringLiteral("flight-2027-01-03T08-55-14.zrec");
const QString kShortFlight = QStringLiteral("flight-2027-01-02T07-00-00.zrec");
const QString kGarbage = QStringLiteral("flight-2027-01-01T06-00-00.zrec");
constexpr int kTicks = 100; // 2 s at 50 Hz

// The OF record of tick i as the recording holds it: KIAS and VersionNum tell the ticks apart.
QByteArray recordOf(int i) {
    FlightRecord record{};
    record.KIAS = 100.0f + static_cast<float>(i);
    record.VersionNum = i + 1;
    QByteArray bytes(static_cast<qsizetype>(recordSize(MemoryModel::OF)), '\0');
    encodeRecord(
        layoutOf(MemoryModel::OF), record,
        std::as_writable_bytes(std::span(bytes.data(), static_cast<std::size_t>(bytes.size()))));
    return bytes;
}

QByteArray recordingOf(int ticks) {
    QByteArray file = recording::encodeFileHeader({recording::kVersion, 1, 1'798'966'514'250'000});
    recording::ChunkEncoder encoder;
    for (int i = 0; i < ticks; ++i) {
        recording::Sample sample;
        sample.timeUs = static_cast<std::int64_t>(i) * 20'000;
        sample.tick = static_cast<std::uint64_t>(i + 1);
        sample.model = MemoryModel::OF;
        sample.record = recordOf(i);
        if (encoder.due(sample.timeUs) && !encoder.empty())
            file += encoder.takeChunk();
        encoder.add(sample);
    }
    if (!encoder.empty())
        file += encoder.takeChunk();
    return file;
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
}

std::string text(const RawJson* value) {
    return value ? std::string(value->string.begin(), value->string.end()) : std::string("?");
}

HttpAnswer post(quint16 port, const QByteArray& path, const QByteArray& body,
                const QByteArray& token = kToken) {
    QByteArray request = "POST " + path +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                         "Content-Type: application/json\r\nContent-Length: " +
                         QByteArray::number(body.size()) + "\r\n";
    if (!token.isEmpty())
        request += "Authorization: Bearer " + token + "\r\n";
    return httpExchange(port, request + "\r\n" + body);
}

QByteArray startBody(const QString& recording, const QString& area, const QByteArray& extra = {}) {
    return "{\"recording\":\"" + recording.toUtf8() + "\",\"area\":\"" + area.toUtf8() + "\"" +
           extra + "}";
}

// The area's first bytes as they stand between two writes (two copies alike), through the
// server's own reader; empty while there is none.
QByteArray steadyRecord(const std::string& name) {
    PosixSharedMemory source(name);
    const auto view = source.open();
    if (!view || view->size() < recordSize(MemoryModel::OF))
        return {};
    QByteArray first(static_cast<qsizetype>(recordSize(MemoryModel::OF)), '\0');
    QByteArray second = first;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto span = [](QByteArray& b) {
            return std::as_writable_bytes(std::span(b.data(), static_cast<std::size_t>(b.size())));
        };
        if (view->copyPrefix(span(first)) && view->copyPrefix(span(second)) && first == second)
            return first;
    }
    return {};
}

// A record folder: a 2 s flight, a short one and a file that only has the name of one.
class Flights {
public:
    Flights() {
        folder = m_dir.path() + QStringLiteral("/flights");
        QDir().mkpath(folder);
        writeFile(folder + QLatin1Char('/') + kFlight, recordingOf(kTicks));
        writeFile(folder + QLatin1Char('/') + kShortFlight, recordingOf(5));
        writeFile(folder + QLatin1Char('/') + kGarbage, QByteArray(300, 'x'));
        writeFile(m_dir.path() + QStringLiteral("/outside.zrec"), recordingOf(5));
    }
    QString folder;

private:
    QTemporaryDir m_dir;
};

// A headless server with --web-replay, its token file and the feed of this build.
class ReplayServer : public ServerProcess {
public:
    ReplayServer(const QTemporaryDir& runtime, const std::string& area, const QString& folder,
                 QStringList extra)
        : ServerProcess(runtime, area,
                        QStringList{QStringLiteral("--headless"), QStringLiteral("--web"),
                                    QStringLiteral("127.0.0.1:0"), QStringLiteral("--record"),
                                    folder} +
                            extra,
                        {}, [&runtime](QProcessEnvironment& environment) {
                            environment.insert(QStringLiteral("ZAVRIX_FEED"), kFeed);
                            environment.insert(QStringLiteral("XDG_STATE_HOME"),
                                               runtime.path() + QStringLiteral("/state"));
                        }) {}

    quint16 waitForWebPort() {
        static const QRegularExpression line(QStringLiteral("^web: http://[^\\n]*:(\\d+)/$"),
                                             QRegularExpression::MultilineOption);
        quint16 port = 0;
        waitUntil([&] {
            const auto match = line.match(output());
            if (match.hasMatch())
                port = static_cast<quint16>(match.captured(1).toUInt());
            return port != 0 || process().state() == QProcess::NotRunning;
        });
        return port;
    }
};

QStringList replayOptions(const QString& tokenFile) {
    return {QStringLiteral("--web-input"), QStringLiteral("--web-input-token-file"), tokenFile,
            QStringLiteral("--web-replay")};
}

class Replay : public testing::Test {
protected:
    void SetUp() override {
        m_tokenFile = m_runtime.path() + QStringLiteral("/tokens");
        writeFile(m_tokenFile, kToken + '\n');
        ASSERT_TRUE(QFile::setPermissions(m_tokenFile, QFile::ReadOwner | QFile::WriteOwner));
        m_server = std::make_unique<ReplayServer>(m_runtime, m_serverArea, m_flights.folder,
                                                  replayOptions(m_tokenFile));
        m_port = m_server->waitForWebPort();
        ASSERT_NE(m_port, 0) << m_server->errors().toStdString();
        m_area = uniqueAreaName().substr(1);
    }
    void TearDown() override {
        if (m_port)
            post(m_port, "/api/replay/stop", {});
        m_server.reset();
        ::shm_unlink(("/" + m_area).c_str());
    }

    RawJson state() {
        return RawJsonReader::parse(httpGet(m_port, "/api/replay").body.toStdString());
    }
    // Waits for the state word; the last state read either way.
    RawJson waitForState(const std::string& word) {
        RawJson last;
        waitUntil([&] {
            last = state();
            return text(last.find("state")) == word;
        });
        return last;
    }
    QString area() const { return QString::fromStdString(m_area); }
    std::string areaPath() const { return "/" + m_area; }

    QTemporaryDir m_runtime;
    Flights m_flights;
    QString m_tokenFile;
    std::string m_serverArea = uniqueAreaName();
    std::unique_ptr<ReplayServer> m_server;
    quint16 m_port = 0;
    std::string m_area;
};

// The simulator's own area, which this server reads while the simulator writes it.
TEST_F(Replay, RefusesTheServersOwnAreaWhileTheSimulatorWritesIt) {
    TestArea simulator(m_serverArea, recordSize(MemoryModel::OF));
    const QByteArray record = recordOf(321);
    simulator.write(
        std::as_bytes(std::span(record.constData(), static_cast<std::size_t>(record.size()))));
    ASSERT_TRUE(waitUntil(
        [&] { return httpGet(m_port, "/api/status").body.contains("\"simActive\":true"); }));
    const HttpAnswer refused = post(
        m_port, "/api/replay", startBody(kFlight, QString::fromStdString(m_serverArea.substr(1))));
    EXPECT_EQ(refused.status, 409) << refused.body.toStdString();
    EXPECT_NE(refused.body.indexOf("is a live simulator's area"), -1) << refused.body.toStdString();
    EXPECT_EQ(steadyRecord(m_serverArea), record);
    EXPECT_EQ(text(state().find("state")), "idle");
}

TEST_F(Replay, WritesTheRecordingsOwnRecordsIntoANewAreaUntilStoppedThenRemovesIt) {
    ASSERT_FALSE(areaExists(areaPath()));
    const HttpAnswer started =
        post(m_port, "/api/replay", startBody(kFlight, area(), ",\"speed\":1,\"loop\":true"));
    ASSERT_EQ(started.status, 200) << started.body.toStdString();
    const RawJson answer = RawJsonReader::parse(started.body.toStdString());
    EXPECT_TRUE(answer.find("started")->boolean);
    const RawJson* replay = answer.find("replay");
    ASSERT_NE(replay, nullptr);
    EXPECT_EQ(text(replay->find("state")), "running");
    EXPECT_EQ(text(replay->find("recording")), kFlight.toStdString());
    EXPECT_EQ(text(replay->find("area")), m_area);
    EXPECT_EQ(replay->find("speed")->number, "1");
    EXPECT_TRUE(replay->find("loop")->boolean);
    EXPECT_EQ(replay->find("duration")->number, "1.980000");

    // Every record the area holds is one the recording holds, byte for byte, and they move on.
    std::vector<QByteArray> recorded;
    for (int i = 0; i < kTicks; ++i)
        recorded.push_back(recordOf(i));
    std::set<int> seen;
    bool foreign = false;
    waitUntil([&] {
        const QByteArray now = steadyRecord(areaPath());
        // Made and sized, the area is zeros until the first record is written.
        if (now.isEmpty() || (seen.empty() && now == QByteArray(now.size(), '\0')))
            return false;
        const auto found = std::find(recorded.begin(), recorded.end(), now);
        foreign = found == recorded.end();
        if (!foreign)
            seen.insert(static_cast<int>(found - recorded.begin()));
        return foreign || seen.size() >= 5;
    });
    EXPECT_FALSE(foreign) << "the area holds a record the recording does not";
    EXPECT_GE(seen.size(), 5u);

    const RawJson running = state();
    EXPECT_EQ(text(running.find("state")), "running");
    EXPECT_NE(text(running.find("message")).find("replaying OF records into " + areaPath()),
              std::string::npos)
        << text(running.find("message"));

    const HttpAnswer stopped = post(m_port, "/api/replay/stop", {});
    EXPECT_EQ(stopped.status, 200) << stopped.body.toStdString();
    const RawJson after = waitForState("stopped");
    EXPECT_EQ(text(after.find("state")), "stopped");
    EXPECT_EQ(after.find("exitCode")->number, "0");
    EXPECT_NE(text(after.find("message")).find("removed " + areaPath()), std::string::npos)
        << text(after.find("message"));
    EXPECT_FALSE(areaExists(areaPath()));
}

struct Refused {
    const char* name;
    QByteArray path;
    QByteArray token;
    QByteArray body; // "LIVE" stands for the live simulator's area
    int status;
    const char* reason;
};

void PrintTo(const Refused& c, std::ostream* out) {
    *out << c.name;
}

class ReplayRefused : public Replay, public testing::WithParamInterface<Refused> {};

TEST_P(ReplayRefused, AndNothingIsWrittenOrStarted) {
    // The live simulator's area: made and written by this test, never by a feed.
    TestArea live(areaPath(), recordSize(MemoryModel::OF));
    const QByteArray simulatorRecord = recordOf(777);
    live.write(std::as_bytes(
        std::span(simulatorRecord.constData(), static_cast<std::size_t>(simulatorRecord.size()))));

    const Refused& c = GetParam();
    QByteArray body = c.body;
    body.replace("LIVE", area().toUtf8());
    const HttpAnswer answer = post(m_port, c.path, body, c.token);
    EXPECT_EQ(answer.status, c.status) << answer.body.toStdString();
    const RawJson json = RawJsonReader::parse(answer.body.toStdString());
    ASSERT_NE(json.find("reason"), nullptr) << answer.body.toStdString();
    EXPECT_NE(text(json.find("reason")).find(c.reason), std::string::npos)
        << text(json.find("reason"));
    EXPECT_EQ(text(state().find("state")), "idle");
    EXPECT_EQ(steadyRecord(areaPath()), simulatorRecord) << "the live area was written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayRefused,
    testing::Values(
        Refused{"NoToken", "/api/replay", "", startBody(kFlight, QStringLiteral("test-a")), 401,
                "needs a token"},
        Refused{"UnknownToken", "/api/replay", "not-a-token-of-this-server",
                startBody(kFlight, QStringLiteral("test-a")), 401, "not known"},
        Refused{"StopWithoutToken", "/api/replay/stop", "", {}, 401, "needs a token"},
        Refused{"NameNotListed", "/api/replay", kToken,
                startBody(QStringLiteral("flight-1999.zrec"), QStringLiteral("test-a")), 404,
                "no recording named"},
        Refused{"Traversal", "/api/replay", kToken,
                startBody(QStringLiteral("../outside.zrec"), QStringLiteral("test-a")), 404,
                "no recording named"},
        Refused{"AbsolutePath", "/api/replay", kToken,
                startBody(QStringLiteral("/etc/passwd"), QStringLiteral("test-a")), 404,
                "no recording named"},
        Refused{"LiveArea", "/api/replay", kToken, startBody(kFlight, QStringLiteral("LIVE")), 409,
                "is a live simulator's area"},
        Refused{"LiveAreaWithItsSlash", "/api/replay", kToken,
                startBody(kFlight, QStringLiteral("/LIVE")), 409, "is a live simulator's area"},
        Refused{"AreaWithASlash", "/api/replay", kToken,
                startBody(kFlight, QStringLiteral("dev/test")), 400, "letters, digits"},
        Refused{"AreaDotDot", "/api/replay", kToken, startBody(kFlight, QStringLiteral("..")), 400,
                "starts with a dot"},
        Refused{"AreaTooLong", "/api/replay", kToken,
                startBody(kFlight, QString(65, QLatin1Char('a'))), 400, "longer than 64"},
        Refused{"SpeedZero", "/api/replay", kToken,
                startBody(kFlight, QStringLiteral("test-a"), ",\"speed\":0"), 400,
                "from 0.01 to 100"},
        Refused{"SpeedTooHigh", "/api/replay", kToken,
                startBody(kFlight, QStringLiteral("test-a"), ",\"speed\":1000"), 400,
                "from 0.01 to 100"},
        Refused{"SpeedAsText", "/api/replay", kToken,
                startBody(kFlight, QStringLiteral("test-a"), ",\"speed\":\"2\""), 400,
                "from 0.01 to 100"},
        Refused{"LoopNotABoolean", "/api/replay", kToken,
                startBody(kFlight, QStringLiteral("test-a"), ",\"loop\":1"), 400, "true or false"},
        Refused{"UnknownMember", "/api/replay", kToken,
                startBody(kFlight, QStringLiteral("test-a"), ",\"from\":3"), 400,
                "unknown member \"from\""},
        Refused{"NotJson", "/api/replay", kToken, "recording=x", 400, "one JSON object"},
        Refused{
            "StopWithNothingRunning", "/api/replay/stop", kToken, {}, 409, "no replay is running"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// zavrix-feed writing an area of its own, as a test setup does, until the test ends.
class OtherFeed {
public:
    explicit OtherFeed(const std::string& area) {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start(kFeed, {QStringLiteral("--shm-name"), QString::fromStdString(area),
                                QStringLiteral("--interval"), QStringLiteral("20")});
    }
    ~OtherFeed() {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }
    // Its "writing the OF record to ..." line comes once its area is marked.
    bool waitUntilWriting() {
        return waitUntil([&] {
            m_output += m_process.readAll();
            return m_output.contains("writing the OF record");
        });
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

TEST_F(Replay, TakesAnAreaAnotherFeedWritesAndRefusesASecondReplayWhileOneRuns) {
    OtherFeed feed(areaPath());
    ASSERT_TRUE(feed.waitUntilWriting());
    const HttpAnswer started =
        post(m_port, "/api/replay", startBody(kFlight, area(), ",\"loop\":true"));
    ASSERT_EQ(started.status, 200) << started.body.toStdString();
    // The replay's feed writes the recording's records beside the other feed's zeros.
    waitUntil([&] {
        const QByteArray now = steadyRecord(areaPath());
        return now.size() > 0 && now != QByteArray(now.size(), '\0');
    });
    EXPECT_EQ(text(state().find("state")), "running");

    const HttpAnswer second =
        post(m_port, "/api/replay", startBody(kShortFlight, QStringLiteral("another-area")));
    EXPECT_EQ(second.status, 409) << second.body.toStdString();
    EXPECT_NE(second.body.indexOf("stop it first"), -1) << second.body.toStdString();
    EXPECT_FALSE(areaExists("/another-area"));
    EXPECT_EQ(text(state().find("recording")), kFlight.toStdString());

    EXPECT_EQ(post(m_port, "/api/replay/stop", {}).status, 200);
    waitForState("stopped");
    // Only the replay's feed stopped: the other one still writes its area.
    EXPECT_TRUE(areaExists(areaPath()));
}

struct Ending {
    const char* name;
    QString recording;
    const char* state;
    const char* exitCode;
    const char* message;
};

void PrintTo(const Ending& c, std::ostream* out) {
    *out << c.name;
}

class ReplayEnds : public Replay, public testing::WithParamInterface<Ending> {};

TEST_P(ReplayEnds, WithTheFeedsExitAndWords) {
    const Ending& c = GetParam();
    const HttpAnswer started =
        post(m_port, "/api/replay", startBody(c.recording, area(), ",\"speed\":100"));
    ASSERT_EQ(started.status, 200) << started.body.toStdString();
    const RawJson ended = waitForState(c.state);
    EXPECT_EQ(text(ended.find("state")), c.state);
    EXPECT_EQ(ended.find("exitCode")->number, c.exitCode);
    bool said = false;
    for (const RawJson& line : ended.find("messages")->items)
        said = said || text(&line).find(c.message) != std::string::npos;
    EXPECT_TRUE(said) << "no \"" << c.message << "\" in the feed's words";
    EXPECT_FALSE(areaExists(areaPath()));
    // The next replay may start.
    EXPECT_EQ(post(m_port, "/api/replay", startBody(kShortFlight, area())).status, 200);
    waitUntil([&] { return text(state().find("state")) != "running"; });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayEnds,
    testing::Values(Ending{"PlayedToTheEnd", kShortFlight, "ended", "0", "played to the end"},
                    Ending{"NotARecording", kGarbage, "failed", "1", "no ticks recorded"}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST_F(Replay, AServerThatDiesTakesItsReplayWithIt) {
    ASSERT_EQ(post(m_port, "/api/replay", startBody(kFlight, area(), ",\"loop\":true")).status,
              200);
    ASSERT_TRUE(waitUntil([&] { return !steadyRecord(areaPath()).isEmpty(); }));
    m_server->process().kill();
    ASSERT_TRUE(m_server->process().waitForFinished(10000));
    m_port = 0;
    // Told by the kernel, the feed stops as if asked and removes its area.
    EXPECT_TRUE(waitUntil([&] { return !areaExists(areaPath()); }));
}

TEST(ReplayOff, UnlessTheServerIsStartedWithWebReplayBesideWebInput) {
    QTemporaryDir runtime;
    Flights flights;
    ReplayServer server(runtime, uniqueAreaName(), flights.folder, {});
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0) << server.errors().toStdString();
    const RawJson json = RawJsonReader::parse(httpGet(port, "/api/replay").body.toStdString());
    EXPECT_FALSE(json.find("enabled")->boolean);
    EXPECT_NE(text(json.find("reason")).find("--web-replay"), std::string::npos);
    const HttpAnswer refused =
        post(port, "/api/replay", startBody(kFlight, QStringLiteral("test-off")));
    EXPECT_EQ(refused.status, 403) << refused.body.toStdString();
    EXPECT_NE(refused.body.indexOf("start the server with --web-replay"), -1);
    EXPECT_FALSE(areaExists("/test-off"));

    // The tokens are web input's: without it the server does not start.
    ReplayServer alone(runtime, uniqueAreaName(), flights.folder, {QStringLiteral("--web-replay")});
    ASSERT_TRUE(alone.process().waitForFinished(15000));
    EXPECT_NE(alone.process().exitCode(), 0);
    EXPECT_TRUE(alone.errors().contains(QStringLiteral("--web-replay needs --web-input")))
        << alone.errors().toStdString();
}

} // namespace

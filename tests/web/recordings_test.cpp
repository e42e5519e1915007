// The real server's recordings page on loopback: GET /api/recordings lists the flights in the
// --record folder with what zavrix-record info says of them, GET /api/recordings/NAME gives a
// field's values over the whole flight exactly as they were written, and every name that is not
// a recording of the folder's own listing is a 404 that never blocks the server.

#include "flightdata/recordfields.h"
#include "formats/recording.h"
#include "jsoncheck.h"
#include "testarea.h"
#include "webserverprocess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace zavrix;
using namespace zavrix::test;

namespace {

const QString kServer = QStringLiteral(ZAVRIX_SERVER_PATH);
constexpr std::size_t kOpenFalconSize = recordSize(MemoryModel::OF);
constexpr std::int64_t kStartUs = 1'798'966'514'250'000; // 2027-01-03T08:55:14.25Z
const QString kGood = QStringLiteral("flight-2027-01-03T08-55-14.zrec");
const QString kDamaged = QStringLiteral("flight-2027-01-02T07-00-00.zrec");

// One written tick: what the values answers must give back.
struct Tick {
    std::int64_t timeUs;
    MemoryModel model;
    float kias;
    std::int32_t version;
    float rpm2; // BMS2 only
};

// The ticks of a flight at 50 Hz that starts in OF and goes on in BMS2 from tick `bmsFrom`, the
// first values awkward ones (NaN with a payload, -0, infinity, a large single).
std::vector<Tick> flightTicks(int count, int bmsFrom, float base) {
    const float awkward[] = {0.1f, -0.0f, std::bit_cast<float>(0x7fc00001u), 1.0e20f,
                             std::numeric_limits<float>::infinity()};
    std::vector<Tick> ticks;
    for (int i = 0; i < count; ++i) {
        const float kias = i < 5 ? awkward[i] : base + static_cast<float>(i) * 0.37f;
        ticks.push_back({static_cast<std::int64_t>(i) * 20'000 + 7,
                         i >= bmsFrom ? MemoryModel::BMS2 : MemoryModel::OF, kias, i + 1,
                         50.0f + static_cast<float>(i) * 0.5f});
    }
    return ticks;
}

recording::Sample sampleOf(const Tick& tick) {
    FlightRecord record{};
    record.KIAS = tick.kias;
    record.VersionNum = tick.version;
    record.RPM2 = tick.rpm2;
    recording::Sample sample;
    sample.timeUs = tick.timeUs;
    sample.tick = static_cast<std::uint64_t>(tick.version);
    sample.model = tick.model;
    sample.record.resize(static_cast<qsizetype>(recordSize(tick.model)));
    encodeRecord(layoutOf(tick.model), record,
                 std::as_writable_bytes(std::span(sample.record.data(),
                                                  static_cast<std::size_t>(sample.record.size()))));
    return sample;
}

// A recording of the ticks as the recorder writes one: the chunks' offsets in the file and the
// ticks each holds are noted, for the damage.
struct Written {
    QByteArray bytes;
    std::vector<qsizetype> chunkOffsets;
    std::vector<std::size_t> firstTickOfChunk;
};

Written writeRecording(const std::vector<Tick>& ticks, std::uint32_t part = 1) {
    Written written;
    written.bytes = recording::encodeFileHeader({recording::kVersion, part, kStartUs});
    recording::ChunkEncoder encoder;
    const auto flush = [&] {
        if (encoder.empty())
            return;
        written.chunkOffsets.push_back(written.bytes.size());
        written.bytes += encoder.takeChunk();
    };
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        if (encoder.due(ticks[i].timeUs))
            flush();
        if (encoder.empty())
            written.firstTickOfChunk.push_back(i);
        encoder.add(sampleOf(ticks[i]));
    }
    flush();
    return written;
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
}

std::string text(const RawJson& value) {
    return std::string(value.string.begin(), value.string.end());
}

RawJson parse(const HttpAnswer& answer) {
    return RawJsonReader::parse(answer.body.toStdString());
}

const RawJson* entryNamed(const RawJson& list, const QString& name) {
    for (const RawJson& entry : list.find("recordings")->items) {
        if (text(*entry.find("name")) == name.toStdString())
            return &entry;
    }
    return nullptr;
}

// Seconds as the answers write times: six decimals, exactly.
std::string seconds(std::int64_t us) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return buffer;
}

// A record folder with a sound flight, a damaged one, and names that must never be served.
class RecordFolder {
public:
    RecordFolder() {
        const QString top = m_dir.path();
        folder = top + QStringLiteral("/flights");
        QDir().mkpath(folder);
        good = flightTicks(120, 80, 300.0f);
        writeFile(folder + QLatin1Char('/') + kGood, writeRecording(good).bytes);

        // Four chunks: the second's payload spoiled, the fourth cut off by a crash.
        damagedTicks = flightTicks(200, 1000, 500.0f);
        Written damaged = writeRecording(damagedTicks, 2);
        EXPECT_GE(damaged.chunkOffsets.size(), 4u);
        damaged.bytes[damaged.chunkOffsets[1] + recording::kChunkHeaderSize + 5] ^= 0x40;
        damaged.bytes.truncate(damaged.chunkOffsets[3] + 40);
        for (std::size_t i = 0; i < damagedTicks.size(); ++i) {
            const bool second = i >= damaged.firstTickOfChunk[1] && i < damaged.firstTickOfChunk[2];
            if (!second && i < damaged.firstTickOfChunk[3])
                soundDamagedTicks.push_back(damagedTicks[i]);
        }
        writeFile(folder + QLatin1Char('/') + kDamaged, damaged.bytes);

        // Not recordings of the folder: a recording outside it and links to it, a FIFO, a
        // dotfile, a folder, another kind of file.
        const QByteArray outside = writeRecording(flightTicks(30, 100, 666.0f)).bytes;
        writeFile(top + QStringLiteral("/outside.zrec"), outside);
        writeFile(folder + QStringLiteral("/.hidden.zrec"), outside);
        writeFile(folder + QStringLiteral("/notes.txt"), outside);
        EXPECT_TRUE(QFile::link(top + QStringLiteral("/outside.zrec"),
                                folder + QStringLiteral("/link.zrec")));
        EXPECT_EQ(::mkfifo(QFile::encodeName(folder + QStringLiteral("/x.zrec")).constData(), 0644),
                  0);
        QDir().mkpath(folder + QStringLiteral("/sub.zrec"));
        writeFile(folder + QStringLiteral("/sub.zrec/inner.zrec"), outside);
    }
    QString folder;
    std::vector<Tick> good;
    std::vector<Tick> damagedTicks;
    std::vector<Tick> soundDamagedTicks;

private:
    QTemporaryDir m_dir;
};

class Recordings : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_folder = new RecordFolder;
        s_area = new TestArea(uniqueAreaName(), kOpenFalconSize);
        s_server = new WebServerProcess(kServer, s_area->name(),
                                        {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                                         QStringLiteral("--interval"), QStringLiteral("20"),
                                         QStringLiteral("--record"), s_folder->folder});
        s_port = s_server->waitForWebPort();
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_area;
        delete s_folder;
    }
    void SetUp() override { ASSERT_NE(s_port, 0) << s_server->errors().toStdString(); }

    static RawJson list() {
        const HttpAnswer answer = httpGet(s_port, "/api/recordings");
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        EXPECT_TRUE(answer.headers.contains("Content-Type: application/json"));
        return parse(answer);
    }
    static HttpAnswer series(const QString& name, const QByteArray& query) {
        return httpGet(s_port, "/api/recordings/" + QUrl::toPercentEncoding(name) + '?' + query);
    }

    static inline RecordFolder* s_folder = nullptr;
    static inline TestArea* s_area = nullptr;
    static inline WebServerProcess* s_server = nullptr;
    static inline quint16 s_port = 0;
};

TEST_F(Recordings, ListsTheFolderFlightsWithWhatInfoSays) {
    const RawJson json = list();
    EXPECT_TRUE(json.find("recording")->boolean);
    EXPECT_EQ(json.find("error")->kind, RawJson::Kind::Null);
    const RawJson* good = entryNamed(json, kGood);
    ASSERT_NE(good, nullptr) << "not listed";
    EXPECT_FALSE(good->find("pending")->boolean);
    EXPECT_EQ(good->find("start")->number, std::to_string(kStartUs));
    EXPECT_EQ(good->find("part")->number, "1");
    ASSERT_EQ(good->find("models")->items.size(), 2u);
    EXPECT_EQ(text(good->find("models")->items[0]), "OF");
    EXPECT_EQ(text(good->find("models")->items[1]), "BMS2");
    EXPECT_EQ(good->find("ticks")->number, "120");
    EXPECT_EQ(good->find("firstTick")->number, "1");
    EXPECT_EQ(good->find("lastTick")->number, "120");
    EXPECT_EQ(good->find("from")->number, seconds(s_folder->good.front().timeUs));
    EXPECT_EQ(good->find("to")->number, seconds(s_folder->good.back().timeUs));
    EXPECT_EQ(good->find("duration")->number,
              seconds(s_folder->good.back().timeUs - s_folder->good.front().timeUs));
    EXPECT_EQ(good->find("states")->find("active")->number, "120");
    EXPECT_EQ(good->find("chunks")->number, "3");
    EXPECT_EQ(good->find("size")->number,
              std::to_string(QFileInfo(s_folder->folder + QLatin1Char('/') + kGood).size()));
    EXPECT_EQ(good->find("damageCount")->number, "0");

    const RawJson* damaged = entryNamed(json, kDamaged);
    ASSERT_NE(damaged, nullptr) << "not listed";
    EXPECT_EQ(damaged->find("part")->number, "2");
    EXPECT_EQ(damaged->find("damageCount")->number, "2");
    ASSERT_EQ(damaged->find("damage")->items.size(), 2u);
    EXPECT_NE(text(damaged->find("damage")->items[1]).find("cut off"), std::string::npos)
        << text(damaged->find("damage")->items[1]);
    EXPECT_EQ(damaged->find("ticks")->number, std::to_string(s_folder->soundDamagedTicks.size()));

    // Newest first; nothing but the folder's own regular *.zrec files.
    for (const RawJson& entry : json.find("recordings")->items) {
        const std::string name = text(*entry.find("name"));
        EXPECT_TRUE(name.starts_with("flight-") && name.ends_with(".zrec")) << name;
    }
    EXPECT_LT(entryNamed(json, kGood), entryNamed(json, kDamaged));
}

// Every value as written, bit for bit, with its tick's time; null where the tick's layout lacks
// the field (RPM2 before the flight went on in BMS2).
TEST_F(Recordings, ValuesAreTheWrittenOnesForEveryTick) {
    const HttpAnswer answer = series(kGood, "fields=KIAS,VersionNum,RPM2&points=5000");
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    const RawJson json = parse(answer);
    const std::vector<Tick>& ticks = s_folder->good;
    EXPECT_EQ(text(*json.find("name")), kGood.toStdString());
    EXPECT_EQ(json.find("start")->number, std::to_string(kStartUs));
    EXPECT_FALSE(json.find("resampled")->boolean);
    EXPECT_EQ(json.find("points")->number, std::to_string(ticks.size()));
    ASSERT_EQ(json.find("t")->items.size(), ticks.size());
    ASSERT_EQ(json.find("KIAS")->items.size(), ticks.size());
    ASSERT_EQ(json.find("RPM2")->items.size(), ticks.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const std::string where = "tick " + std::to_string(i);
        EXPECT_EQ(json.find("t")->items[i].number, seconds(ticks[i].timeUs)) << where;
        expectSingle(json.find("KIAS")->items[i], ticks[i].kias, where);
        expectLong(json.find("VersionNum")->items[i], ticks[i].version, where);
        if (ticks[i].model == MemoryModel::BMS2)
            expectSingle(json.find("RPM2")->items[i], ticks[i].rpm2, where);
        else
            EXPECT_EQ(json.find("RPM2")->items[i].kind, RawJson::Kind::Null) << where;
    }
}

// More ticks than points: evenly spaced from the first tick to the last, each the value in
// force then, as zavrix-record export --rate gives it.
TEST_F(Recordings, ResampledPointsAreTheValuesInForceAtEvenTimes) {
    const std::vector<Tick>& ticks = s_folder->good;
    for (const int points : {1, 2, 7, 119}) {
        const HttpAnswer answer =
            series(kGood, "fields=VersionNum&points=" + QByteArray::number(points));
        ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
        const RawJson json = parse(answer);
        EXPECT_TRUE(json.find("resampled")->boolean);
        ASSERT_EQ(json.find("t")->items.size(), static_cast<std::size_t>(points));
        const std::int64_t first = ticks.front().timeUs;
        const std::int64_t span = ticks.back().timeUs - first;
        for (int i = 0; i < points; ++i) {
            const std::int64_t at = points == 1 ? first : first + span * i / (points - 1);
            std::size_t held = 0;
            while (held + 1 < ticks.size() && ticks[held + 1].timeUs <= at)
                ++held;
            const std::string where = std::to_string(points) + " points, " + std::to_string(i);
            EXPECT_EQ(json.find("t")->items[static_cast<std::size_t>(i)].number, seconds(at))
                << where;
            expectLong(json.find("VersionNum")->items[static_cast<std::size_t>(i)],
                       ticks[held].version, where);
        }
    }
}

TEST_F(Recordings, ADamagedFilePlotsWhatIsSoundAndSaysItsDamage) {
    const HttpAnswer answer = series(kDamaged, "fields=KIAS");
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    const RawJson json = parse(answer);
    const std::vector<Tick>& sound = s_folder->soundDamagedTicks;
    EXPECT_EQ(json.find("damageCount")->number, "2");
    ASSERT_EQ(json.find("KIAS")->items.size(), sound.size());
    for (std::size_t i = 0; i < sound.size(); ++i) {
        EXPECT_EQ(json.find("t")->items[i].number, seconds(sound[i].timeUs)) << i;
        expectSingle(json.find("KIAS")->items[i], sound[i].kias, std::to_string(i));
    }
}

// The server's own recording of the area it reads: the last value it read is the last one
// recorded, once the recorder has written its chunk.
TEST_F(Recordings, TheServersOwnRecordingIsListedAndPlotted) {
    FlightRecord record{};
    record.KIAS = 123.456f;
    std::vector<std::byte> bytes(kOpenFalconSize);
    encodeRecord(RecordLayout::OpenFalcon, record, bytes);
    s_area->write(bytes);
    QString own;
    std::string last;
    const bool recorded = waitUntil([&] {
        const RawJson json = list();
        for (const RawJson& entry : json.find("recordings")->items) {
            const QString name = QString::fromStdString(text(*entry.find("name")));
            if (name != kGood && name != kDamaged)
                own = name;
        }
        if (own.isEmpty())
            return false;
        const RawJson values = parse(series(own, "fields=KIAS"));
        const std::vector<RawJson>& kias = values.find("KIAS")->items;
        last = kias.empty() ? "" : kias.back().number;
        return last == "123.456";
    });
    EXPECT_TRUE(recorded) << own.toStdString() << " ends with " << last;
}

struct Refusal {
    const char* target; // after /api/recordings/, exactly as sent
    int status;
};

class RecordingsRefusal : public Recordings, public testing::WithParamInterface<Refusal> {};

TEST_P(RecordingsRefusal, AnythingButAListedRecordingIsRefused) {
    const Refusal& c = GetParam();
    const HttpAnswer answer = httpGet(s_port, QByteArray("/api/recordings/") + c.target);
    EXPECT_EQ(answer.status, c.status) << c.target << ": " << answer.body.toStdString();
    // Never the values of a recording that is not the folder's (30 ticks).
    EXPECT_FALSE(answer.body.contains("\"points\":30,")) << c.target;
    // The server goes on answering at once: nothing waited on a FIFO.
    EXPECT_EQ(httpGet(s_port, "/api/status").status, 200) << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RecordingsRefusal,
    testing::Values(Refusal{"../outside.zrec?fields=KIAS", 404},
                    Refusal{"..%2foutside.zrec?fields=KIAS", 404},
                    Refusal{"%2e%2e%2foutside.zrec?fields=KIAS", 404},
                    Refusal{"%2e%2e/outside.zrec?fields=KIAS", 404}, Refusal{"..?fields=KIAS", 404},
                    Refusal{"%2e%2e?fields=KIAS", 404}, Refusal{"link.zrec?fields=KIAS", 404},
                    Refusal{"x.zrec?fields=KIAS", 404}, Refusal{".hidden.zrec?fields=KIAS", 404},
                    Refusal{"%2ehidden.zrec?fields=KIAS", 404},
                    Refusal{"sub.zrec?fields=KIAS", 404},
                    Refusal{"sub.zrec/inner.zrec?fields=KIAS", 404},
                    Refusal{"sub.zrec%2finner.zrec?fields=KIAS", 404},
                    Refusal{"notes.txt?fields=KIAS", 404}, Refusal{"?fields=KIAS", 404},
                    Refusal{"flight-2027-01-03T08-55-14.zrec%00?fields=KIAS", 404},
                    Refusal{"flight-2027-01-03T08-55-14.zrec/?fields=KIAS", 404},
                    Refusal{"%2fetc%2fpasswd?fields=KIAS", 404},
                    // A listed recording with a query that cannot be answered.
                    Refusal{"flight-2027-01-03T08-55-14.zrec", 400},
                    Refusal{"flight-2027-01-03T08-55-14.zrec?fields=DEDLines", 400},
                    Refusal{"flight-2027-01-03T08-55-14.zrec?fields=Bearing", 400},
                    Refusal{"flight-2027-01-03T08-55-14.zrec?fields=Nothing", 400},
                    Refusal{"flight-2027-01-03T08-55-14.zrec?fields=KIAS&points=0", 400},
                    Refusal{"flight-2027-01-03T08-55-14.zrec?fields=KIAS&points=5001", 400},
                    Refusal{"flight-2027-01-03T08-55-14.zrec?fields=KIAS&seconds=5", 400}),
    [](const testing::TestParamInfo<Refusal>& info) {
        std::string name = std::to_string(info.index) + "_";
        for (const char* c = info.param.target; *c != 0 && *c != '?'; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST_F(Recordings, WritingRequestsAreRefused) {
    const HttpAnswer answer =
        httpExchange(s_port, "DELETE /api/recordings/" + QFile::encodeName(kGood) +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.status, 405) << answer.body.toStdString();
    EXPECT_TRUE(QFile::exists(s_folder->folder + QLatin1Char('/') + kGood));
}

// Swaps two names in one step, whatever each is (file, link, FIFO).
bool exchange(const QByteArray& a, const QByteArray& b) {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.constData(), AT_FDCWD, b.constData(),
                     RENAME_EXCHANGE) == 0;
}

// A listed name swapped, between the listing and the opening, for a FIFO or for a link to a
// recording outside the folder: every answer is the recording inside or a 404, and the server
// never waits on the FIFO.
TEST(RecordingsRace, ANameSwappedWhileServedNeverBlocksNorLeadsOutside) {
    constexpr int kFetches = 20000;
    constexpr int kProbeEvery = 500;
    const QTemporaryDir top;
    const QString folder = top.path() + QStringLiteral("/flights");
    QDir().mkpath(folder);
    writeFile(folder + QStringLiteral("/flip.zrec"),
              writeRecording(flightTicks(20, 100, 300.0f)).bytes);
    // Told apart by its length: 30 ticks outside, 20 inside.
    writeFile(top.path() + QStringLiteral("/outside.zrec"),
              writeRecording(flightTicks(30, 100, 666.0f)).bytes);
    const QByteArray flip = QFile::encodeName(folder + QStringLiteral("/flip.zrec"));
    const QByteArray fifo = QFile::encodeName(folder + QStringLiteral("/flip.fifo"));
    const QByteArray link = QFile::encodeName(folder + QStringLiteral("/flip.link"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0644), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(top.path() + QStringLiteral("/outside.zrec")).constData(),
                        link.constData()),
              0);

    TestArea area(uniqueAreaName(), kOpenFalconSize);
    WebServerProcess server(kServer, area.name(),
                            {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                             QStringLiteral("--record"), folder});
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0) << server.errors().toStdString();

    std::atomic<bool> stop{false};
    std::thread racer([&] {
        while (!stop.load()) {
            exchange(flip, fifo);
            exchange(flip, fifo);
            exchange(flip, link);
            exchange(flip, link);
        }
    });
    int answered = 0, found = 0, outside = 0, wrong = 0, probes = 0, probesAnswered = 0;
    for (int i = 0; i < kFetches; ++i) {
        const HttpAnswer answer = httpGet(port, "/api/recordings/flip.zrec?fields=KIAS");
        if (answer.status == 0)
            break; // the server no longer answers: the rest would wait as long again
        ++answered;
        outside += answer.body.contains("\"points\":30,") ? 1 : 0;
        found += answer.status == 200 ? 1 : 0;
        wrong += answer.status == 200 ? (answer.body.contains("\"points\":20,") ? 0 : 1)
                                      : (answer.status == 404 ? 0 : 1);
        if (i % kProbeEvery == 0) {
            ++probes;
            probesAnswered += httpGet(port, "/api/status").status == 200 ? 1 : 0;
        }
    }
    stop = true;
    racer.join();
    std::printf("%d of %d answered, %d found, %d outside, %d probes of %d answered\n", answered,
                kFetches, found, outside, probesAnswered, probes);
    EXPECT_EQ(answered, kFetches);
    EXPECT_EQ(probesAnswered, probes);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(wrong, 0);
}

// Without --record there is nothing to list, and no name is a recording.
TEST(RecordingsOff, WithoutRecordNothingIsListed) {
    TestArea area(uniqueAreaName(), kOpenFalconSize);
    WebServerProcess server(kServer, area.name(),
                            {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0")});
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0) << server.errors().toStdString();
    const HttpAnswer answer = httpGet(port, "/api/recordings");
    ASSERT_EQ(answer.status, 200);
    const RawJson json = parse(answer);
    EXPECT_FALSE(json.find("recording")->boolean);
    EXPECT_TRUE(json.find("recordings")->items.empty());
    EXPECT_EQ(httpGet(port, "/api/recordings/x.zrec?fields=KIAS").status, 404);
    EXPECT_EQ(httpGet(port, "/recordings").status, 200);
}

} // namespace
